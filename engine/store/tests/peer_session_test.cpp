// Peer-session messages on real store files: two devices' stores, the sender's queue,
// the receiver's inbox and receipts, and the wire steps a daemon runs between them.
#include "engine/records/codec.hpp"
#include "engine/store/peer_session.hpp"
#include "engine/store/tests/store_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace brisel::store::peer_session {
namespace {

const std::string kDeviceA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kDeviceB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB-";
const std::string kDeviceC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC_";

Value parse(std::string_view text) {
  auto v = records::decode_text<Value>(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : Value();
}

template <typename T>
T ok(Result<T> r) {
  if (auto* e = std::get_if<Error>(&r)) {
    ADD_FAILURE() << e->code << ": " << e->message;
    return T{};
  }
  return std::move(std::get<T>(r));
}
template <typename T>
Error refused(Result<T> r) {
  if (!std::holds_alternative<Error>(r)) {
    ADD_FAILURE() << "expected a refusal";
    return {};
  }
  return std::get<Error>(r);
}

// The start time every live process reports in these tests; a dead pid has none.
base::Result<std::string> fake_start(int64_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return base::Error{"process", "Process exited during identity check"};
  return "start-of-" + std::to_string(pid);
}

class PeerSessionTest : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    a_.emplace(open("a"));
    b_.emplace(open("b"));
    // A's cached directory of B lists B's session; B registers it.
    ASSERT_FALSE(store_directory(db_a(), kDeviceB, parse(R"({"device_id":")" + kDeviceB + R"(","device_name":"Work-Laptop"})"),
                                 {Session{"sess-b", "beta", std::string("Beta"), true, 0}}, 1000));
    ok(register_sessions(db_b(), kDeviceB, parse(R"({"session_id":"sess-b","slug":"beta"})"), fake_start, 1));
  }
  BriselStore open(const std::string& name) {
    auto s = BriselStore::open(dir_ / name / "brisel.db");
    if (!s) std::abort();
    return std::move(*s);
  }
  base::sqlite::Database& db_a() { return a_->db(); }
  base::sqlite::Database& db_b() { return b_->db(); }

  static Value send_request(const std::string& text, const std::string& extra = "") {
    return parse(R"({"from_session_id":"sess-a","from_slug":"alpha","target_device_id":")" + kDeviceB +
                 R"(","target_session_id":"sess-b","target_slug":"beta","payload":{"text":")" + text + "\"}" + extra +
                 "}");
  }
  // Sends on A and carries the envelope to B as the transport does.
  Envelope deliver(const std::string& text) {
    Queued q = ok(queue(db_a(), kDeviceA, send_request(text), 5000));
    EXPECT_FALSE(receive(db_b(), kDeviceB, kDeviceA, q.envelope, "desk"));
    return q.envelope;
  }

  std::optional<BriselStore> a_, b_;
};

TEST(PeerSessionRules, IdentifiersStatesAndDigests) {
  EXPECT_TRUE(check_message_id("0189A5D2-AC96-474B-BCCE-B302099A8057").has_value());
  EXPECT_EQ(check_message_id("0189A5D2-AC96-474B-BCCE-B302099A8057")->message, "message ID must be a canonical UUID");
  EXPECT_FALSE(check_message_id("0189a5d2-ac96-474b-bcce-b302099a8057"));
  EXPECT_EQ(std::get<Error>(thumb(kDeviceA + "\n")).message, "device ID contains whitespace");
  EXPECT_EQ(std::get<std::string>(thumb(kDeviceA)), kDeviceA);
  EXPECT_TRUE(std::holds_alternative<Error>(thumb(kDeviceA.substr(1))));
  EXPECT_FALSE(check_slug("build-bot"));
  for (const std::string& bad : std::vector<std::string>{"Build-Bot", "", std::string(81, 'a')}) EXPECT_TRUE(check_slug(bad)) << bad;

  struct Step {
    const char *from, *to;
    bool allowed;
  };
  for (const auto& s : std::vector<Step>{{"deferred", "admitted", true},
                                         {"delivered", "admitted", false},
                                         {"settled", "failed", false},
                                         {"queued", "queued", false},
                                         {"failed", "failed", true},
                                         {"admitted", "delivered", true}}) {
    auto e = check_receipt_transition(s.from, s.to);
    EXPECT_EQ(!e.has_value(), s.allowed) << s.from << " -> " << s.to;
    if (e) {
      EXPECT_EQ(e->message, std::string(s.from) + " -> " + s.to);
    }
  }

  Envelope e;
  e.id = "0189a5d2-ac96-474b-bcce-b302099a8057";
  e.from_device_id = kDeviceA;
  e.target_device_id = kDeviceB;
  e.payload = parse(R"({"text":"hi","id":"x","createdAt":1})");
  const std::string text = records::encode_text(e);
  EXPECT_NE(text.find("\"reply_to\":null"), std::string::npos);
  EXPECT_EQ(text.find("\"id\""), 1u);  // the members in their fixed order
  Envelope later = e;
  later.id = "0189a5d2-ac96-474b-bcce-b302099a8058";
  later.created_at = 99;
  later.payload = parse(R"({"text":"hi","id":"y","createdAt":2})");
  EXPECT_NE(std::get<std::string>(envelope_digest(e)), std::get<std::string>(envelope_digest(later)));
  EXPECT_EQ(std::get<std::string>(semantic_digest(e)), std::get<std::string>(semantic_digest(later)));
  e.payload = parse(R"({"n":1.5})");
  EXPECT_EQ(std::get<Error>(envelope_digest(e)).code, "INVALID_ARGUMENT");
  // A known answer: SHA-256 of the compact text {"a":1}.
  EXPECT_EQ(std::get<std::string>(json_digest(parse(R"({ "a" : 1 })"))),
            "sha256:015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");

  EXPECT_EQ(reason_from_wire("LIMIT_EXCEEDED: 256 messages").code, "limit_exceeded");
  EXPECT_EQ(reason_from_wire("  SESSION_NOT_FOUND  ").code, "session_not_found");
  EXPECT_EQ(reason_from_wire("limit_exceeded").code, "peer_error");
  EXPECT_EQ(reason_from_wire("").code, "peer_error");
  EXPECT_TRUE(reason_from_wire("person_unknown").retryable);
}

TEST(PeerSessionRules, EnvelopesOfExactly128KiBPassAndOneByteMoreIsRefused) {
  Envelope e;
  e.id = "0189a5d2-ac96-474b-bcce-b302099a8057";
  e.from_device_id = kDeviceA;
  e.target_device_id = kDeviceB;
  e.from_session_id = "s1";
  e.target_session_id = "s2";
  e.from_slug = "a";
  e.target_slug = "b";
  e.delivery = "followUp";
  e.payload = Value::object();
  e.payload.set("text", "");
  const size_t bare = records::encode_text(e).size();
  e.payload.set("text", std::string(kMaxEnvelopeBytes - bare, 'x'));
  ASSERT_EQ(records::encode_text(e).size(), kMaxEnvelopeBytes);
  EXPECT_TRUE(std::holds_alternative<Envelope>(normalize_envelope(e)));
  e.payload.set("text", std::string(kMaxEnvelopeBytes - bare + 1, 'x'));
  EXPECT_EQ(std::get<Error>(normalize_envelope(e)).message, "message exceeds 128 KiB");
}

TEST_F(PeerSessionTest, QueueFillsDefaultsNormalizesAndDeduplicates) {
  Queued first = ok(queue(db_a(), kDeviceA,
                          send_request("hello", R"(,"request_id":"r1","addr":"x","delivery":"steer")"), 1234));
  EXPECT_FALSE(first.deduplicated);
  EXPECT_FALSE(check_message_id(first.envelope.id));
  EXPECT_EQ(first.envelope.created_at, 1234);
  EXPECT_EQ(first.envelope.delivery, "steer");
  EXPECT_EQ(first.envelope.from_device_id, kDeviceA);
  EXPECT_EQ(first.receipt.state, "queued");
  EXPECT_EQ(first.envelope.payload["state"], Value("queued"));
  EXPECT_EQ(first.envelope.payload["requestId"], Value("r1"));

  // The same request under a new id and time is the same message.
  Queued again = ok(queue(db_a(), kDeviceA, send_request("hello", R"(,"request_id":"r1","delivery":"steer")"), 9999));
  EXPECT_TRUE(again.deduplicated);
  EXPECT_EQ(again.envelope.id, first.envelope.id);
  EXPECT_EQ(store::testing::query_int(*a_, "SELECT COUNT(*) FROM peer_session_outbox"), 1);
  EXPECT_EQ(refused(queue(db_a(), kDeviceA,
                          send_request("changed", R"(,"id":")" + first.envelope.id + R"(","request_id":"r9")"), 1))
                .message,
            "existing id/request_id carries different content");

  Queued filtered = ok(queue(
      db_a(), kDeviceA,
      parse(R"({"from_session_id":"sess-a","from_slug":"alpha","target_device_id":")" + kDeviceB +
            R"(","target_session_id":"sess-b","target_slug":"beta","payload":{"text":"t","priority":9,"awaitResult":{"k":[1]},"requestId":"from-payload"}})"),
      1));
  EXPECT_EQ(filtered.envelope.payload.find("priority"), nullptr);
  EXPECT_EQ(filtered.envelope.payload["awaitResult"], parse(R"({"k":[1]})"));
  EXPECT_EQ(filtered.envelope.request_id, std::optional<std::string>("from-payload"));

  struct Case {
    const char* what;
    Value request;
    std::string code, message;
  };
  Value local = send_request("x");
  local.set("target_device_id", kDeviceA);
  Value unknown = send_request("x");
  unknown.set("target_session_id", "sess-z");
  Value other_sender = send_request("x");
  other_sender.set("from_device_id", kDeviceC);
  const std::vector<Case> cases = {
      {"not an object", parse("[1]"), "INVALID_ARGUMENT", "send requires object"},
      {"local target", local, "INVALID_ARGUMENT", "local device uses native local inbox"},
      {"unknown target", unknown, "PEER_UNRESOLVED", "target session has no authenticated directory address"},
      {"other sender", other_sender, "INVALID_ARGUMENT", "sender device differs from signing key"},
      {"bad slug", send_request("x", R"(,"from_slug":"Alpha")"), "INVALID_ARGUMENT", "invalid session slug"},
      {"reply never received",
       send_request("x", R"(,"reply_to":"0189a5d2-ac96-474b-bcce-b302099a8057")"), "INVALID_ARGUMENT",
       "payload replyTo differs from envelope"},
      {"missing member", parse(R"({"payload":{}})"), "INVALID_JSON", ""},
  };
  for (const auto& c : cases) {
    const int64_t before = store::testing::query_int(*a_, "SELECT COUNT(*) FROM peer_session_outbox");
    Error e = refused(queue(db_a(), kDeviceA, c.request, 1));
    EXPECT_EQ(e.code, c.code) << c.what << ": " << e.message;
    if (!c.message.empty()) {
      EXPECT_EQ(e.message, c.message) << c.what;
    }
    EXPECT_EQ(store::testing::query_int(*a_, "SELECT COUNT(*) FROM peer_session_outbox"), before) << c.what;
  }
}

TEST_F(PeerSessionTest, ReceiveStoresOnceTrustsTheDirectorySlugAndAppliesTheLimit) {
  Envelope sent = deliver("one");
  EXPECT_FALSE(receive(db_b(), kDeviceB, kDeviceA, sent, "desk"));  // again: stored once
  EXPECT_EQ(store::testing::query_int(*b_, "SELECT COUNT(*) FROM peer_session_inbox"), 1);
  // B has no directory of A: the slug comes from the label and the session id.
  Envelope stored = *records::decode_text<Envelope>(store::testing::query_text(*b_, "SELECT envelope FROM peer_session_inbox"));
  EXPECT_EQ(stored.from_slug, "desk-sessa");
  EXPECT_EQ(stored.payload["fromSlug"], Value("desk-sessa"));

  Envelope odd = sent;
  odd.id = "0189a5d2-ac96-474b-bcce-b302099a8057";
  odd.from_session_id = "Ab_C-12.3xyz9";
  odd.payload = parse(R"({"text":"hi"})");
  EXPECT_FALSE(receive(db_b(), kDeviceB, kDeviceA, odd, "desk-mac"));
  EXPECT_EQ(store::testing::query_text(*b_, "SELECT json_extract(envelope,'$.from_slug') FROM peer_session_inbox "
                                            "WHERE id='0189a5d2-ac96-474b-bcce-b302099a8057'"),
            "desk-mac-abc123xy");
  // With a directory entry for the sender, its slug wins over what the sender claimed.
  ASSERT_FALSE(store_directory(db_b(), kDeviceA, parse(R"({"device_id":"a"})"),
                               {Session{"sess-a", "alpha-listed", std::nullopt, true, 0}}, 1));
  Envelope listed = deliver("two");
  EXPECT_EQ(store::testing::query_text(*b_, "SELECT json_extract(envelope,'$.payload.fromSlug') FROM "
                                            "peer_session_inbox ORDER BY rowid DESC LIMIT 1"),
            "alpha-listed");

  Envelope changed = listed;
  changed.payload = parse(R"({"text":"other"})");
  EXPECT_EQ(receive(db_b(), kDeviceB, kDeviceA, changed, "desk")->message,
            "sender/id already contains different content");
  EXPECT_EQ(receive(db_b(), kDeviceB, kDeviceC, listed, "desk")->message,
            "message device differs from authenticated stream");
  Envelope nobody = odd;
  nobody.id = "0189a5d2-ac96-474b-bcce-b302099a8059";
  nobody.target_session_id = "sess-unknown";
  EXPECT_EQ(receive(db_b(), kDeviceB, kDeviceA, nobody, "desk")->code, "SESSION_NOT_FOUND");
  Envelope reply = odd;
  reply.id = "0189a5d2-ac96-474b-bcce-b30209900000";
  reply.reply_to = "0189a5d2-ac96-474b-bcce-b302099a8000";
  reply.payload = parse(R"({"text":"re","replyTo":"0189a5d2-ac96-474b-bcce-b302099a8000"})");
  EXPECT_EQ(receive(db_b(), kDeviceB, kDeviceA, reply, "desk")->message,
            "reply_to lacks original outbound message to authenticated device/session");
}

TEST_F(PeerSessionTest, AtMost256QueuedMessagesFromOneDevice) {
  auto tx = db_b().begin();
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(db_b().exec("INSERT INTO peer_session_inbox (from_device_id, id, target_device_id, target_session_id, "
                            "envelope, digest, receipt) VALUES (?1,?2,?3,'sess-b','{}','d','{\"state\":\"queued\"}')",
                            kDeviceA, "m" + std::to_string(i), kDeviceB));
  ASSERT_TRUE(tx->commit());
  Queued q = ok(queue(db_a(), kDeviceA, send_request("overflow"), 1));
  auto e = receive(db_b(), kDeviceB, kDeviceA, q.envelope, "desk");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "LIMIT_EXCEEDED");
  EXPECT_EQ(e->message, "256 messages from this device are still queued; the limit is 256");
  EXPECT_EQ(reason_from_wire(e->code + ": " + e->message).code, "limit_exceeded");
  ASSERT_TRUE(db_b().exec("UPDATE peer_session_inbox SET receipt='{\"state\":\"admitted\"}' WHERE id='m0'"));
  EXPECT_FALSE(receive(db_b(), kDeviceB, kDeviceA, q.envelope, "desk"));
}

TEST_F(PeerSessionTest, PendingPagesOldestFirstWithinLimitAndBudget) {
  for (int i = 0; i < 120; ++i) deliver("message " + std::to_string(i));
  Value request = parse(R"({"session_id":"sess-b","limit":50})");
  Value page = ok(pending(db_b(), kDeviceB, request));
  ASSERT_EQ(page["inbox"].as_array().size(), 50u);
  EXPECT_EQ(page["inbox"].as_array()[0]["text"], Value(nullptr));
  EXPECT_EQ(page["inbox"].as_array()[0]["payload"]["text"], Value("message 0"));
  EXPECT_EQ(page["inbox"].as_array()[0]["state"], Value("queued"));
  EXPECT_EQ(page["next"]["inbox"], Value(50));
  request.set("after", page["next"]);
  page = ok(pending(db_b(), kDeviceB, request));
  EXPECT_EQ(page["inbox"].as_array()[0]["payload"]["text"], Value("message 50"));
  request.set("after", page["next"]);
  page = ok(pending(db_b(), kDeviceB, request));
  EXPECT_EQ(page["inbox"].as_array().size(), 20u);
  EXPECT_EQ(page["next"]["inbox"], Value(nullptr));

  Value outbox_only = ok(pending(db_b(), kDeviceB, parse(R"({"session_id":"sess-b","outbox_only":true})")));
  EXPECT_TRUE(outbox_only["inbox"].as_array().empty());
  EXPECT_EQ(outbox_only["next"]["inbox"], Value(nullptr));
  for (const char* limit : {"0", "101", "2.5", "null"})
    EXPECT_EQ(refused(pending(db_b(), kDeviceB, parse(std::string(R"({"session_id":"sess-b","limit":)") + limit + "}")))
                  .message,
              "limit must be 1..100")
        << limit;
  EXPECT_EQ(refused(pending(db_b(), kDeviceB, parse("{}"))).message, "session_id required");

  // Close to 128 KiB each: the 3 MiB budget ends the inbox below 25 items.
  for (int i = 0; i < 30; ++i) deliver(std::string(120000, 'a' + i % 26));
  Value big = ok(pending(db_b(), kDeviceB, parse(R"({"session_id":"sess-b","limit":100,"after":{"inbox":120}})")));
  EXPECT_LT(big["inbox"].as_array().size(), 27u);
  EXPECT_GT(big["inbox"].as_array().size(), 20u);
  EXPECT_FALSE(big["next"]["inbox"].is_null());
  EXPECT_LE(records::to_text(big).size(), kPendingBudgetBytes + 4096);
}

TEST_F(PeerSessionTest, ReceiptsMoveOnlyForwardAndTravelBackToTheSender) {
  Envelope sent = deliver("do it");
  auto receipt_request = [&](const std::string& extra) {
    return parse(R"({"from_device_id":")" + kDeviceA + R"(","id":")" + sent.id + R"(","session_id":"sess-b")" +
                 extra + "}");
  };
  ReceiptChange admitted = ok(receipt(db_b(), kDeviceB, receipt_request(R"(,"state":"admitted","runtime_id":"rt1")")));
  EXPECT_TRUE(admitted.changed);
  EXPECT_EQ(admitted.receipt.seq, 1);
  EXPECT_FALSE(ok(receipt(db_b(), kDeviceB, receipt_request(R"(,"state":"admitted")"))).changed);
  EXPECT_EQ(refused(receipt(db_b(), kDeviceB, receipt_request(R"(,"state":"queued")"))).message,
            "admitted -> queued");
  EXPECT_EQ(refused(receipt(db_b(), kDeviceB, receipt_request(R"(,"state":"lost")"))).message,
            "unknown receipt state");
  EXPECT_EQ(refused(receipt(db_b(), kDeviceB,
                            parse(R"({"from_device_id":")" + kDeviceA + R"(","id":")" + sent.id +
                                  R"(","session_id":"sess-other","state":"admitted"})")))
                .code,
            "NOT_FOUND");

  // The wire: A learns B stored it, then B's receipt reaches A and A confirms it.
  WirePending a_side = ok(wire_pending(db_a(), kDeviceA, kDeviceB));
  ASSERT_EQ(a_side.envelopes.size(), 1u);
  const std::string digest = store::testing::query_text(*b_, "SELECT digest FROM peer_session_inbox");
  EXPECT_EQ(deliver_ack(db_a(), kDeviceA, kDeviceB, sent.id, "sha256:other")->message, "delivery ack digest mismatch");
  EXPECT_FALSE(deliver_ack(db_a(), kDeviceA, kDeviceB, sent.id, digest));
  EXPECT_TRUE(ok(wire_pending(db_a(), kDeviceA, kDeviceB)).envelopes.empty());

  WirePending b_side = ok(wire_pending(db_b(), kDeviceB, kDeviceA));
  ASSERT_EQ(b_side.receipts.size(), 1u);
  EXPECT_FALSE(receive_receipt(db_a(), kDeviceA, kDeviceB, b_side.receipts[0]));
  Receipt forged = b_side.receipts[0];
  forged.reason = "changed";
  EXPECT_EQ(receive_receipt(db_a(), kDeviceA, kDeviceB, forged)->code, "RECEIPT_CONFLICT");
  EXPECT_FALSE(receipt_ack(db_b(), kDeviceB, kDeviceA, kDeviceA, sent.id, 1));
  EXPECT_TRUE(ok(wire_pending(db_b(), kDeviceB, kDeviceA)).receipts.empty());
  EXPECT_EQ(receipt_ack(db_b(), kDeviceB, kDeviceA, kDeviceA, sent.id, 5)->message, "unknown or future receipt ack");

  // The sender reads its own copy without a state.
  ReceiptChange seen = ok(receipt(db_a(), kDeviceA,
                                  parse(R"({"from_device_id":")" + kDeviceA + R"(","id":")" + sent.id +
                                        R"(","session_id":"sess-a"})")));
  EXPECT_EQ(seen.receipt.state, "admitted");
  EXPECT_EQ(seen.receipt.runtime_id, std::optional<std::string>("rt1"));

  // And a reply from B goes back to the session that wrote.
  ASSERT_FALSE(store_directory(db_b(), kDeviceA, parse(R"({"device_id":"a"})"),
                               {Session{"sess-a", "alpha", std::nullopt, true, 0}}, 1));
  Value reply = parse(R"({"from_session_id":"sess-b","from_slug":"beta","target_device_id":")" + kDeviceA +
                      R"(","target_session_id":"sess-a","target_slug":"alpha","reply_to":")" + sent.id +
                      R"(","delivery":"steer","payload":{"text":"done","replyTo":")" + sent.id + R"(","replyKind":"result"}})");
  Queued answered = ok(queue(db_b(), kDeviceB, reply, 1));
  EXPECT_EQ(answered.envelope.delivery, "followUp");
  ok(register_sessions(db_a(), kDeviceA, parse(R"({"session_id":"sess-a","slug":"alpha"})"), fake_start, 1));
  EXPECT_FALSE(receive(db_a(), kDeviceA, kDeviceB, answered.envelope, "laptop"));
  Value wrong = reply;
  wrong.set("target_session_id", "sess-c");
  EXPECT_EQ(refused(queue(db_b(), kDeviceB, wrong, 1)).message, "reply target session differs from original sender");
}

TEST_F(PeerSessionTest, RegistryLivenessAndDirectories) {
  const std::string self = std::to_string(::getpid());
  Value one = ok(register_sessions(
      db_a(), kDeviceA, parse(R"({"session_id":"live","slug":"live","online":true,"pid":)" + self + "}"), fake_start, 7));
  EXPECT_EQ(one["registered"], Value(1));
  EXPECT_EQ(one["online"], Value(true));
  EXPECT_EQ(store::testing::query_text(*a_, "SELECT started_at FROM peer_session_registry WHERE session_id='live'"),
            "start-of-" + self);
  auto listed = ok(directory(db_a(), fake_start));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].online);
  // A reused pid (another start time) is offline; the registry stays as it was.
  ASSERT_TRUE(db_a().exec("UPDATE peer_session_registry SET started_at='earlier'"));
  EXPECT_FALSE(ok(directory(db_a(), fake_start))[0].online);

  const std::string before = store::testing::query_text(*a_, "SELECT group_concat(session_id) FROM peer_session_registry");
  Error missing = refused(register_sessions(
      db_a(), kDeviceA,
      parse(R"({"sessions":[{"session_id":"ok","slug":"ok"},{"session_id":"x","slug":"x","online":true}]})"),
      fake_start, 1));
  EXPECT_EQ(missing.message, "online registration requires pid");
  EXPECT_EQ(refused(register_sessions(db_a(), kDeviceA,
                                      parse(R"({"session_id":"x","slug":"x","online":true,"started_at":"no","pid":)" +
                                            self + "}"),
                                      fake_start, 1))
                .message,
            "PID start differs from registration");
  EXPECT_EQ(store::testing::query_text(*a_, "SELECT group_concat(session_id) FROM peer_session_registry"), before);
  Value emptied = ok(register_sessions(db_a(), kDeviceA, parse(R"({"replace":true,"sessions":[]})"), fake_start, 1));
  EXPECT_EQ(emptied["registered"], Value(0));
  EXPECT_EQ(store::testing::query_int(*a_, "SELECT COUNT(*) FROM peer_session_registry"), 0);

  std::vector<Session> incoming = {{"s1", "first", std::string("  \n "), true, 0},
                                   {"s1", "second", std::nullopt, true, 0},
                                   {"s2", "Bad_Slug", std::nullopt, true, 0}};
  for (int i = 0; i < 300; ++i) incoming.push_back({"n" + std::to_string(i), "n", std::nullopt, false, 0});
  auto clean = sanitize_directory(incoming);
  ASSERT_EQ(clean.size(), 256u);
  EXPECT_EQ(clean[0].slug, "first");
  EXPECT_EQ(clean[0].name, std::nullopt);
  EXPECT_EQ(clean[1].session_id, "n0");

  Value laptop = ok(cached_directory(db_a(), std::nullopt, std::string("LAP")));
  ASSERT_EQ(laptop["sessions"].as_array().size(), 1u);
  EXPECT_EQ(laptop["sessions"].as_array()[0]["device_name"], Value("Work-Laptop"));
  EXPECT_EQ(laptop["peers"].as_array()[0]["source"], Value("cached"));
  EXPECT_TRUE(ok(cached_directory(db_a(), std::nullopt, std::string("nothing")))["sessions"].as_array().empty());
  EXPECT_EQ(ok(cached_directory(db_a(), std::string(kDeviceC), std::nullopt)), parse(R"({"peers":[],"sessions":[]})"));
}

}  // namespace
}  // namespace brisel::store::peer_session
