// The board wire format: packet decoding with its exact refusals, exact bodies, canonical
// decimals, server frames and the line cutter, including random and truncated input.
#include "engine/board/frame_stream.hpp"
#include "engine/board/protocol.hpp"
#include "engine/records/codec.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::board {
namespace {

using records::Value;

constexpr std::string_view kReq = R"("requestId":"6f1c1a2e-9a55-4c1e-8f43-2f1d7f0e9a01")";

std::string packet(std::string_view type, std::string_view members) {
  std::string text = R"({"type":")" + std::string(type) + R"(","schemaVersion":2,)" + std::string(kReq);
  if (!members.empty()) text += "," + std::string(members);
  return text + "}";
}

constexpr std::string_view kHelloMembers =
    R"("ownerId":"o","boardId":"0A1B2C3D-0000-4000-8000-000000000001","deviceId":"0a1b2c3d-0000-4000-8000-000000000002",)"
    R"("sessionId":"s1","managerId":"m","sourcePath":"/tmp/s.jsonl","sourceDevice":"1","sourceInode":"2",)"
    R"("processPid":42,"processStart":"Thu Dec 17 10:00:00 2026","buildId":"pi-kestrum-board-control-v3","cursor":"0")";

TEST(BoardPacketDecode, Refusals) {
  const struct {
    const char* name;
    std::string line;
    std::string want_prefix;
  } kCases[] = {
      {"not json", "{nope", "Invalid board JSON: "},
      {"array", "[1]", "Board packet must be object"},
      {"no type", R"({"schemaVersion":2})", "Board packet type absent"},
      {"numeric type", R"({"type":7})", "Board packet type absent"},
      {"unknown type", R"({"type":"board_nope"})", "Unknown board packet type"},
      {"extra member", packet("board_status", R"("extra":1)"), "Unknown board packet field: extra"},
      {"first unknown in byte order", packet("board_status", R"("zz":1,"Ab":2)"), "Unknown board packet field: Ab"},
      {"hello without cursor",
       packet("board_hello", std::string(kHelloMembers).substr(0, std::string(kHelloMembers).rfind(','))),
       "Missing board packet field: cursor"},
      {"hello with anchor", packet("board_hello", std::string(kHelloMembers) + R"(,"sourceAnchor":null)"),
       "Unknown board packet field: sourceAnchor"},
      {"hello with identity", packet("board_hello", std::string(kHelloMembers) + R"(,"sourceIdentity":{})"),
       "Unknown board packet field: sourceIdentity"},
      {"bad uuid", packet("board_subscribe", R"("leaseId":"nope","cursor":"1")"), "Invalid board packet fields: "},
      {"no request id", R"({"type":"board_status","schemaVersion":2})", "Invalid board packet fields: "},
      {"schema out of range", R"({"type":"board_status","schemaVersion":300,)" + std::string(kReq) + "}",
       "Invalid board packet fields: "},
      {"zuzi not object",
       packet("board_register",
              R"("branchToken":"6f1c1a2e-9a55-4c1e-8f43-2f1d7f0e9a02","selectionGeneration":"1","workRevision":"1","zuzi":3)"),
       "Invalid board packet fields: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = decode_client_packet(c.line);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind(c.want_prefix, 0), 0u) << r.error().message;
    if (c.want_prefix.back() != ' ') {
      EXPECT_EQ(r.error().message, c.want_prefix);
    }
  }
}

TEST(BoardPacketDecode, AcceptsEachKind) {
  auto status = decode_client_packet(packet("board_status", ""));
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(packet_type(*status), "board_status");
  EXPECT_EQ(packet_request_id(*status).str(), "6f1c1a2e-9a55-4c1e-8f43-2f1d7f0e9a01");
  EXPECT_EQ(packet_schema_version(*status), 2);

  // A null receipt is present.
  auto source = decode_client_packet(packet("board_source", R"("sessionId":"s","receipt":null)"));
  ASSERT_TRUE(source.ok()) << source.error().message;
  EXPECT_EQ(packet_type(*source), "board_source");

  auto hello = decode_client_packet(packet("board_hello", kHelloMembers));
  ASSERT_TRUE(hello.ok()) << hello.error().message;
  const auto& h = std::get<records::board::packet::BoardHello>(*hello).hello;
  // Any textual UUID form is read; the lower-case form is what the board compares.
  EXPECT_EQ(h.boardId.str(), "0a1b2c3d-0000-4000-8000-000000000001");
  EXPECT_EQ(h.processPid, 42u);
  EXPECT_FALSE(h.sourceIdentity.has_value());

  auto reg = decode_client_packet(packet(
      "board_register",
      R"("branchToken":"6f1c1a2e-9a55-4c1e-8f43-2f1d7f0e9a02","selectionGeneration":"1","workRevision":"3","zuzi":{"workspaceId":null,"paneId":null,"tabId":null})"));
  ASSERT_TRUE(reg.ok()) << reg.error().message;
  EXPECT_EQ(std::get<records::board::packet::BoardRegister>(*reg).registration.workRevision, "3");
}

TEST(BoardPacketDecode, RandomAndTruncatedInputNeverCrash) {
  const std::string whole = packet("board_hello", kHelloMembers);
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    auto r = decode_client_packet(std::string_view(whole).substr(0, cut));
    EXPECT_FALSE(r.ok()) << cut;
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string s = whole;
    for (int k = 0; k < 4; ++k) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    (void)decode_client_packet(s);  // a packet or a refusal, never a crash
  }
}

TEST(BoardCanonicalDecimal, Cases) {
  const struct {
    const char* in;
    std::optional<std::uint64_t> value;
    const char* error;
  } kCases[] = {
      {"0", 0, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"42", 42, ""},
      {"00", std::nullopt, "Noncanonical uint64 decimal"},
      {"+1", std::nullopt, "Noncanonical uint64 decimal"},
      {"007", std::nullopt, "Noncanonical uint64 decimal"},
      {"", std::nullopt, "Invalid uint64 decimal"},
      {"+", std::nullopt, "Invalid uint64 decimal"},
      {"-1", std::nullopt, "Invalid uint64 decimal"},
      {"1.0", std::nullopt, "Invalid uint64 decimal"},
      {" 1", std::nullopt, "Invalid uint64 decimal"},
      {"18446744073709551616", std::nullopt, "Invalid uint64 decimal"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = parse_canonical_u64(c.in);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_TRUE(canonical_less("9", "10"));
  EXPECT_FALSE(canonical_less("10", "9"));
}

TEST(BoardExactBody, DigestAndChecks) {
  // The published BLAKE3 hash of the empty input.
  EXPECT_EQ(exact_body_digest(""), "blake3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const std::string body = R"({"operations":[]})";
  const std::string digest = exact_body_digest(body);
  ASSERT_TRUE(verify_board_body(body, digest).ok());

  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.replace(0, 7, "blake3:");
  EXPECT_EQ(verify_board_body(body, upper).error().message, "Exact body BLAKE3 mismatch");

  const std::string not_json = "{oops";
  auto bad = verify_board_body(not_json, exact_body_digest(not_json));
  EXPECT_EQ(bad.error().message.rfind("Invalid exact body JSON: ", 0), 0u);

  std::string limit(kMaxExactBodyBytes - 2, ' ');
  limit = "\"" + limit.substr(1) + " \"";
  ASSERT_EQ(limit.size(), kMaxExactBodyBytes);
  EXPECT_TRUE(verify_board_body(limit, exact_body_digest(limit)).ok());
  const std::string over = limit + " ";
  EXPECT_EQ(verify_board_body(over, "blake3:whatever").error().message,
            "Board body exceeds 1MiB; no truncation permitted");
}

TEST(BoardServerFrames, MembersInByteOrder) {
  auto text = encode_board_frame(humanized_board_error_frame(
      new_board_operation_failure("custody_sqlite", "custody_busy", "transport", "database is locked"), std::nullopt));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"class":"transport","code":"custody_busy","message":"Board storage is busy; retry the same operation )"
            R"(after the reader finishes","remedy":"Inspect the same owner's private failure journal and repair the )"
            R"(failing operation","requestId":null,"retryable":true,"schemaVersion":2,"type":"board_error"})"
            "\n");
  auto full = board_error_frame(new_board_operation_failure("x", "c", "integrity", "m"),
                                base::Uuid::parse("6f1c1a2e-9a55-4c1e-8f43-2f1d7f0e9a01").value());
  EXPECT_EQ(full["retryable"], Value(false));
  EXPECT_EQ(full["remedy"], Value());
  EXPECT_EQ(full["failure"]["message"], Value("m"));

  auto ack = records::to_text(hello_ack_frame(base::Uuid::parse("6f1c1a2e-9a55-4c1e-8f43-2f1d7f0e9a01").value()));
  EXPECT_EQ(ack,
            R"({"capabilityPackets":["board_capabilities"],"cursor":"0","meaning":"hello_authenticated",)"
            R"("producerBuildId":"pi-kestrum-board-control-v3","requestId":"6f1c1a2e-9a55-4c1e-8f43-2f1d7f0e9a01",)"
            R"("schemaVersion":2,"type":"board_cursor_ack"})");
}

TEST(BoardServerFrames, OutgoingCeiling) {
  // {"a":"<n>"} is n + 8 bytes: exactly the ceiling is written, one more is refused.
  Value at = Value::object();
  at.set("a", std::string(kMaxFrameBytes - 8, 'x'));
  auto ok = encode_board_frame(at);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), kMaxFrameBytes + 1);
  Value over = Value::object();
  over.set("a", std::string(kMaxFrameBytes - 7, 'x'));
  EXPECT_EQ(encode_board_frame(over).error().message, "Outgoing board frame exceeds limit");
}

TEST(BoardProducerCapability, OnlyTheCurrentVersion) {
  EXPECT_FALSE(check_producer_capability("pi-kestrum-board-control-v3").has_value());
  for (const char* offered : {"pi-kestrum-board-control-v2", "", "PI-KESTRUM-BOARD-CONTROL-V3"}) {
    SCOPED_TRACE(offered);
    auto f = check_producer_capability(offered);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->code, "producer_upgrade_required");
    EXPECT_EQ(f->class_, "configuration");
    EXPECT_EQ(f->message, "Producer build " + std::string(offered) + " requires upgrade to pi-kestrum-board-control-v3");
  }
}

TEST(BoardTerminalConflict, OnlyDefinitive409s) {
  auto with = [](const char* code, Value status) {
    Failure f = new_board_operation_failure("cloud", code, "integrity", "m");
    Value d = Value::object();
    d.set("status", std::move(status));
    f.details = d;
    return failure_to_json_string(f);
  };
  EXPECT_EQ(terminal_conflict_code(with("claim_conflict", Value(409))), "claim_conflict");
  EXPECT_EQ(terminal_conflict_code(with("claim_conflict", Value(500))), std::nullopt);
  EXPECT_EQ(terminal_conflict_code(with("other_code", Value(409))), std::nullopt);
  EXPECT_EQ(terminal_conflict_code("plain text"), std::nullopt);
}

// ---- the line cutter ----

TEST(BoardFrameAssembler, CeilingIsExact) {
  FrameAssembler lines(kMaxFrameBytes);
  std::string exact(kMaxFrameBytes, 'a');
  auto items = lines.feed(exact + "\n");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<std::string>(items[0]).size(), kMaxFrameBytes);

  FrameAssembler over(kMaxFrameBytes);
  // Fed in pieces the way a socket delivers it: the error comes before the line feed.
  std::vector<FrameItem> seen;
  for (std::size_t sent = 0; sent <= kMaxFrameBytes && !over.failed(); sent += 8192) {
    auto got = over.feed(std::string(8192, 'b'));
    seen.insert(seen.end(), got.begin(), got.end());
  }
  ASSERT_EQ(seen.size(), 1u);
  const auto& error = std::get<FrameError>(seen[0]);
  EXPECT_EQ(frame_error_text(error), "Frame exceeds 4194304 byte ceiling; closing connection");
  auto f = frame_error_to_failure(error);
  EXPECT_EQ(f.code, "frame_invalid");
  EXPECT_EQ(f.class_, "integrity");
  EXPECT_TRUE(over.feed("\n").empty());  // nothing after an error
}

TEST(BoardFrameAssembler, LinesEndsAndBadText) {
  FrameAssembler lines(64);
  auto items = lines.feed("{\"a\":1}\n{\"b\"");
  ASSERT_EQ(items.size(), 1u);
  items = lines.feed(":2}\n\n");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<std::string>(items[0]), "{\"b\":2}");
  EXPECT_EQ(std::get<std::string>(items[1]), "");
  EXPECT_FALSE(lines.finish().has_value());  // closed right after a line feed

  FrameAssembler partial(64);
  (void)partial.feed("{\"half");
  auto end = partial.finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(frame_error_text(*end), "EOF within newline-terminated frame; closing connection");
  EXPECT_EQ(frame_error_to_failure(*end).code, "frame_stream_broken");
  EXPECT_EQ(frame_error_to_failure(*end).class_, "transport");

  FrameAssembler bad(64);
  auto b = bad.feed("ok\n\xff\xfe\nlater\n");
  ASSERT_EQ(b.size(), 2u);
  const auto& e = std::get<FrameError>(b[1]);
  EXPECT_EQ(frame_error_text(e).rfind("Invalid UTF-8 frame: ", 0), 0u);
  EXPECT_EQ(frame_error_to_failure(e).code, "frame_invalid");
}

}  // namespace
}  // namespace brisel::board
