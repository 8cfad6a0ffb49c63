// brisel's peer-session verbs on a real store: a session registers, sends to a peer
// session its cached directory lists, pages its outbox and reads its receipt; without an
// enrolled device key every verb but list says so.
#include "base/time.hpp"
#include "engine/cli/tests/brisel_fixture.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/tests/sharing_fixture.hpp"
#include "engine/store/peer_session.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace brisel::cli::testing {
namespace {

using records::Value;

Value parse(const std::string& text) {
  auto v = records::decode_text<Value>(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : Value();
}

const std::string kPeer = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

class PeerSessionVerbs : public BriselTest {
 protected:
  // No daemon answers here unless a test starts one: a refused port, not 4040.
  PeerSessionVerbs() { env_["BRISEL_BIND"] = "127.0.0.1:1"; }
  std::filesystem::path quenchet() const { return dir() / "quenchet"; }
  // The three enrollment files, as the identity service leaves them.
  std::string enroll() {
    std::filesystem::create_directories(quenchet());
    const std::string pem = skills::testing::make_device_pem("P-256");
    auto key = store::DeviceSigningKey::from_pem(pem);
    const std::string issuer = "https://authority.example";
    std::ofstream(quenchet() / "device.json") << R"({"issuer":")" << issuer << R"(","quenchet":")" << issuer << "\"}";
    std::ofstream(quenchet() / "device.pem") << pem;
    Value claims = Value::object();
    claims.set("iss", issuer);
    claims.set("aud", issuer);
    claims.set("sub", "surface-7");
    claims.set("cls", "client");
    Value bnd = Value::object();
    bnd.set("jkt", key->thumbprint());
    claims.set("bnd", bnd);
    claims.set("exp", base::time::now_epoch_ms() / 1000 + 3600);
    Value session = Value::object();
    session.set("token", skills::testing::b64url(R"({"alg":"ES256","typ":"JWT"})") + "." +
                             skills::testing::b64url(records::to_text(claims)) + ".c2ln");
    session.set("surface", "surface-7");
    std::ofstream(quenchet() / "session-device.json") << records::to_text(session);
    env_["BRISEL_QUENCHET_DIR"] = quenchet().string();
    return key->thumbprint();
  }
};

TEST_F(PeerSessionVerbs, ASessionRegistersSendsAndPagesItsOutbox) {
  const std::string device = enroll();
  auto r = run({"session", "register"}, R"({"session_id":"sess-a","slug":"alpha"})");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(parse(r.out)["device_id"], Value(device));
  {
    auto s = open_store();
    ASSERT_FALSE(store::peer_session::store_directory(s.db(), kPeer, parse(R"({"device_id":")" + kPeer + "\"}"),
                                                      {{"sess-b", "beta", std::nullopt, true, 0}}, 1));
  }
  const std::string send = R"({"from_session_id":"sess-a","from_slug":"alpha","target_device_id":")" + kPeer +
                           R"(","target_session_id":"sess-b","target_slug":"beta","request_id":"r1","payload":{"text":"hi"}})";
  r = run({"session", "send"}, send);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Value sent = parse(r.out);
  EXPECT_EQ(sent["deduplicated"], Value(false));
  EXPECT_EQ(sent["receipt"]["state"], Value("queued"));
  r = run({"session", "send"}, send);
  EXPECT_EQ(parse(r.out)["deduplicated"], Value(true));

  r = run({"session", "pending"}, R"({"session_id":"sess-a"})");
  ASSERT_EQ(r.status, 0) << r.out;
  Value page = parse(r.out);
  ASSERT_EQ(page["outbox"].as_array().size(), 1u);
  EXPECT_EQ(page["outbox"].as_array()[0]["payload"]["text"], Value("hi"));

  r = run({"session", "receipt"}, R"({"from_device_id":")" + device + R"(","id":")" +
                                      sent["envelope"]["id"].as_string() + R"(","session_id":"sess-a"})");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(parse(r.out)["changed"], Value(false));

  r = run({"session", "list"}, R"({"query":"bet"})");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(parse(r.out)["sessions"].as_array().size(), 1u);

  r = run({"session", "send"}, "{not json");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(parse(r.out)["error"]["code"], Value("INVALID_JSON"));
}

TEST_F(PeerSessionVerbs, WithoutAnEnrolledKeyTheVerbsSaySo) {
  env_["BRISEL_QUENCHET_DIR"] = (dir() / "nowhere").string();
  auto r = run({"session", "send"}, "{}");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(parse(r.out)["error"]["code"], Value("DEVICE_IDENTITY_REQUIRED"));
  r = run({"session", "list"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(parse(r.out)["error"]["code"], Value("DEVICE_IDENTITY_REQUIRED"));
  EXPECT_EQ(r.err.rfind("Error: Arguments error: DEVICE_IDENTITY_REQUIRED: ", 0), 0u) << r.err;
}

TEST_F(PeerSessionVerbs, RequestsAreCheckedBeforeAnythingElse) {
  enroll();
  const struct {
    std::string verb, input, code, message;
  } kCases[] = {
      {"send", std::string(262145, ' '), "INVALID_ARGUMENT", "request exceeds 256 KiB"},
      {"send", "[1,2]", "INVALID_ARGUMENT", "stdin must be a JSON object"},
      {"list", R"({"device_id":7})", "INVALID_ARGUMENT", "device_id must be string"},
      {"send", R"({"from_session_id":"a"})", "INVALID_ARGUMENT", "target_device_id required"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    auto r = run({"session", c.verb}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(parse(r.out)["error"]["code"], Value(c.code)) << r.out;
    EXPECT_EQ(parse(r.out)["error"]["message"], Value(c.message));
    EXPECT_EQ(r.err, "Error: Arguments error: " + c.code + ": " + c.message + "\n");
  }
  // Exactly 256 KiB of blanks is the empty request.
  auto blank = run({"session", "list"}, std::string(262144, '\n'));
  EXPECT_EQ(blank.status, 0) << blank.out << blank.err;
}

TEST_F(PeerSessionVerbs, WithoutADaemonListFallsBackAndSendKeepsTheMessage) {
  const std::string device = enroll();
  {
    auto s = open_store();
    ASSERT_FALSE(store::peer_session::store_directory(s.db(), kPeer, parse(R"({"device_id":")" + kPeer + "\"}"),
                                                      {{"sess-b", "beta", std::nullopt, true, 0}}, 1));
  }
  auto listed = run({"session", "list"}, "");
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  Value list = parse(listed.out);
  EXPECT_EQ(list["ok"], Value(true));
  EXPECT_EQ(list["device_id"], Value(device));
  EXPECT_EQ(list["transport_error"]["code"], Value("DAEMON_UNAVAILABLE"));
  EXPECT_EQ(list["sessions"].as_array().size(), 1u);
  EXPECT_EQ(listed.err.rfind("[brisel-session] Live directory unavailable: Could not connect to daemon at 127.0.0.1:1", 0),
            0u)
      << listed.err;
  const std::string unknown = std::string(43, 'C');
  auto unresolved = run({"session", "list"}, R"({"device_id":")" + unknown + "\"}");
  EXPECT_EQ(unresolved.status, 1);
  EXPECT_EQ(parse(unresolved.out)["error"]["code"], Value("PEER_UNRESOLVED"));

  ASSERT_EQ(run({"session", "register"}, R"({"session_id":"sess-a","slug":"alpha"})").status, 0);
  const std::string send = R"({"from_session_id":"sess-a","from_slug":"alpha","target_device_id":")" + kPeer +
                           R"(","target_session_id":"sess-b","target_slug":"beta","request_id":"r9","payload":{"text":"hi"}})";
  auto sent = run({"session", "send"}, send);
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  Value out = parse(sent.out);
  EXPECT_EQ(out["state"], Value("queued"));
  EXPECT_EQ(out["peer_online"], Value(false));
  EXPECT_EQ(out["transport_error"]["code"], Value("DAEMON_UNAVAILABLE"));
  EXPECT_TRUE(out["supported"].is_null());
  EXPECT_NE(sent.err.find("[brisel-session] Live target check unavailable, known-address custody only: "),
            std::string::npos);
  EXPECT_NE(sent.err.find("[brisel-session] Committed r9 remains in outbox: "), std::string::npos) << sent.err;
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM peer_session_outbox"), 1);
}

}  // namespace
}  // namespace brisel::cli::testing
