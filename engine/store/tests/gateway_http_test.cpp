#include "engine/store/gateway_http.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::store::testing {
namespace {

TEST(GatewayReplyText, CharsetsAndBrokenBytes) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string body, content_type, text;
  } cases[] = {
      {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "application/json; charset=\"UTF-8\"", "caf\xC3\xA9"},
      {"a\xFF" "b", "", "a" + fffd + "b"},
      {"cut \xC3", "", "cut " + fffd},
      {"\xC0\xAF", "", fffd + fffd},            // overlong form
      {"\xED\xA0\x80", "", fffd + fffd + fffd},  // a lone surrogate
      {"\xF0\x9F\x98\x80", "", "\xF0\x9F\x98\x80"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=iso-8859-1", "hi"},  // the byte-order mark wins
      {std::string("\xFF\xFEh\0i\0", 6), "", "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "", "hi"},
      {std::string("\xFF\xFE=\xD8\0\xDE", 6), "", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {std::string("\xFF\xFE\0\xD8x", 5), "", fffd + fffd},
      {"caf\xE9", "text/plain; Charset=ISO-8859-1", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    GatewayReply reply{200, c.content_type, c.body};
    auto text = reply.text();
    ASSERT_TRUE(text.ok()) << c.body;
    EXPECT_EQ(*text, c.text) << c.body;
  }
  GatewayReply unknown{200, "text/plain; charset=koi8-r", "x"};
  EXPECT_EQ(unknown.text().error().message, "unsupported charset koi8-r");
}

// Random bytes in every charset decode without a crash, and the UTF-8 result never holds
// a byte that cannot appear in UTF-8.
TEST(GatewayReplyText, RandomBytes) {
  std::mt19937 rng(11);
  for (const char* type : {"", "text/plain; charset=utf-16be", "text/plain; charset=latin1"})
    for (int i = 0; i < 500; ++i) {
      std::string body(rng() % 40, '\0');
      for (auto& b : body) b = static_cast<char>(rng() % 256);
      auto text = GatewayReply{200, type, body}.text();
      ASSERT_TRUE(text.ok());
      for (unsigned char b : *text) ASSERT_TRUE(b != 0xC0 && b != 0xC1 && b < 0xF5);
    }
}

}  // namespace
}  // namespace brisel::store::testing
