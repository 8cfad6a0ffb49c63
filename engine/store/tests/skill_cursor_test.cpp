// The paging cursor of skill listings: its text, and the two ways a cursor is refused.
// Cursor texts below were made with Python: base64.urlsafe_b64encode(json).rstrip(b"=").
#include "engine/store/skill_cursor.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::store {
namespace {

const std::string kFingerprint = "blake3:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// {"fingerprint":"blake3:0123…cdef","offset":20}
const std::string kAt20 =
    "eyJmaW5nZXJwcmludCI6ImJsYWtlMzowMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJj"
    "ZGVmIiwib2Zmc2V0IjoyMH0";

records::Value request_with(records::Value cursor) {
  records::Value r = records::Value::object();
  r.set("query", "deploy");
  r.set("cursor", std::move(cursor));
  return r;
}

std::string outcome(const SkillResult<uint64_t>& r) {
  if (const auto* e = std::get_if<SkillError>(&r))
    return std::string(skill_error_code_name(e->code)) + ": " + e->message;
  return std::to_string(std::get<uint64_t>(r));
}

TEST(SkillCursor, TextIsUnpaddedBase64urlOfTheCompactRecord) {
  EXPECT_EQ(next_skill_cursor("f", 20), "eyJmaW5nZXJwcmludCI6ImYiLCJvZmZzZXQiOjIwfQ");
  EXPECT_EQ(next_skill_cursor(kFingerprint, 20), kAt20);
  EXPECT_EQ(kAt20.size(), 135u);
  EXPECT_EQ(outcome(skill_cursor_offset(request_with(kAt20), kFingerprint)), "20");
}

TEST(SkillCursor, ReadingARequest) {
  const std::string malformed = "CURSOR_STALE: cursor is malformed";
  const std::string stale = "CURSOR_STALE: cursor no longer matches query, context or catalog generation";
  const struct {
    const char* name;
    records::Value cursor;
    std::string want;
  } kCases[] = {
      {"the cursor handed out", records::Value(kAt20), "20"},
      {"positional form",
       records::Value("WyJibGFrZTM6MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1Njc4OWFiY2Rl"
                      "ZiIsNDBd"),
       "40"},
      {"members in another order",
       records::Value("eyJvZmZzZXQiOjMsImZpbmdlcnByaW50IjoiYmxha2UzOjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVmMDEyMz"
                      "Q1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYifQ"),
       "3"},
      {"a number is no cursor", records::Value(5), "0"},
      {"null is no cursor", records::Value(nullptr), "0"},
      {"made for another query", records::Value("eyJmaW5nZXJwcmludCI6ImYiLCJvZmZzZXQiOjIwfQ"), stale},
      {"padded", records::Value("eyJmaW5nZXJwcmludCI6ImYiLCJvZmZzZXQiOjIwfQ=="), malformed},
      {"standard alphabet", records::Value("eyJmaW5nZXJwcmludCI6ImY/PiIsIm9mZnNldCI6MjB9"), malformed},
      {"impossible length", records::Value(kAt20 + "A"), malformed},
      {"empty", records::Value(""), malformed},
      {"third member",
       records::Value("eyJmaW5nZXJwcmludCI6ImJsYWtlMzowMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYw"
                      "MTIzNDU2Nzg5YWJjZGVmIiwib2Zmc2V0IjoyMCwiZXh0cmEiOjF9"),
       malformed},
      {"no offset",
       records::Value("eyJmaW5nZXJwcmludCI6ImJsYWtlMzowMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYw"
                      "MTIzNDU2Nzg5YWJjZGVmIn0"),
       malformed},
      {"negative offset",
       records::Value("eyJmaW5nZXJwcmludCI6ImJsYWtlMzowMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYw"
                      "MTIzNDU2Nzg5YWJjZGVmIiwib2Zmc2V0IjotMX0"),
       malformed},
      {"text after the record",
       records::Value("eyJmaW5nZXJwcmludCI6ImJsYWtlMzowMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYw"
                      "MTIzNDU2Nzg5YWJjZGVmIiwib2Zmc2V0IjoyMH0geA"),
       malformed},
      {"not UTF-8 inside", records::Value("eyJmaW5nZXJwcmludCI6Imb_Iiwib2Zmc2V0IjoyMH0"), malformed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(skill_cursor_offset(request_with(c.cursor), kFingerprint)), c.want);
  }
  EXPECT_EQ(outcome(skill_cursor_offset(records::Value::object(), kFingerprint)), "0");
}

// Cut or damaged cursor texts are refused, never crash, and never move the page.
TEST(SkillCursor, DamagedTextsAreRefused) {
  std::mt19937 rng(138);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=+/ ";
  for (int i = 0; i < 3000; ++i) {
    std::string text = kAt20.substr(0, rng() % kAt20.size());
    for (int k = rng() % 3; k > 0 && !text.empty(); --k) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    const auto r = skill_cursor_offset(request_with(records::Value(text)), kFingerprint);
    if (const auto* offset = std::get_if<uint64_t>(&r)) EXPECT_EQ(*offset, 20u) << text;
    else EXPECT_EQ(std::get<SkillError>(r).code, SkillErrorCode::CURSOR_STALE);
  }
}

}  // namespace
}  // namespace brisel::store
