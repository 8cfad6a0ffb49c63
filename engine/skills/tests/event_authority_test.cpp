#include "engine/skills/event_authority.hpp"

#include "base/process.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/enrolled_authority.hpp"
#include "engine/skills/tests/sharing_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace brisel::skills {
namespace {

using records::Value;
using store::testing::query_int;
using store::testing::query_text;
using namespace testing;

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// One DER INTEGER of an unsigned big-endian number: leading zeros dropped, one zero byte
// added when the top bit is set.
std::string der_integer(std::span<const uint8_t> bytes) {
  size_t at = 0;
  while (at + 1 < bytes.size() && bytes[at] == 0) ++at;
  std::string out;
  if (bytes[at] & 0x80) out.push_back('\0');
  out.append(reinterpret_cast<const char*>(bytes.data() + at), bytes.size() - at);
  return std::string{'\x02', static_cast<char>(out.size())} + out;
}

// Asks the openssl command line whether `signature` (the JOSE form, r then s) signs
// `message` under the public half of the private key in `key_pem`, so the answer does not
// rest on our own verifier. Returns openssl's verdict line.
std::string openssl_verdict(const std::filesystem::path& work, const std::filesystem::path& key_pem,
                            std::string_view digest, std::string_view message, const std::vector<uint8_t>& signature) {
  std::filesystem::create_directories(work);
  const auto pub = work / "pub.pem", sig = work / "sig.der", msg = work / "message";
  auto extracted = base::process::run({.argv = {"openssl", "pkey", "-in", key_pem.string(), "-pubout", "-out", pub.string()}},
                                      std::chrono::seconds(30));
  if (!extracted || !extracted->status.success()) return "openssl pkey failed";
  const std::span<const uint8_t> whole(signature);
  const size_t half = signature.size() / 2;
  const std::string body = der_integer(whole.first(half)) + der_integer(whole.subspan(half));
  write_file(sig, std::string{'\x30', static_cast<char>(body.size())} + body);
  write_file(msg, message);
  auto verified = base::process::run({.argv = {"openssl", "dgst", "-" + std::string(digest), "-verify", pub.string(),
                                               "-signature", sig.string(), msg.string()},
                                      .stderr_mode = base::process::Stdio::to_stdout},
                                     std::chrono::seconds(30));
  if (!verified) return "openssl dgst failed to start: " + verified.error().message;
  std::string out = verified->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class EventAuthorityTest : public SharingTest {
 protected:
  std::filesystem::path quenchet() const { return dir_ / "quenchet"; }

  Value session_claims() const {
    Value c = Value::object();
    c.set("iss", kIssuer);
    c.set("aud", kIssuer);
    c.set("sub", kSurface);
    c.set("cls", "client");
    Value bnd = Value::object();
    bnd.set("jkt", device_jkt());
    c.set("bnd", bnd);
    c.set("exp", unix_now() + 3600);
    return c;
  }
  void enroll(const Value& device_record, const Value& claims, std::string_view token_tail = ".c2ln") {
    write_file(quenchet() / "device.json", records::to_text(device_record));
    write_file(quenchet() / "device.pem", device_pem_);
    Value session = Value::object();
    session.set("token", b64url(R"({"alg":"ES256","typ":"JWT"})") + "." + b64url(records::to_text(claims)) +
                             std::string(token_tail));
    session.set("surface", kSurface);
    write_file(quenchet() / "session-device.json", records::to_text(session));
  }
  Value device_record(std::string issuer = kIssuer) const {
    Value d = Value::object();
    d.set("issuer", issuer);
    d.set("quenchet", issuer);
    return d;
  }
  void enroll() { enroll(device_record(), session_claims()); }

  // A bound device with an authority over four team scopes queued for replication.
  void share_team_scopes() {
    bind();
    store_authority({scope_entry("team:core", 3), scope_entry("team:ops", 3), scope_entry("team:readers", 3),
                     scope_entry("team:old", 3)});
    store_grant({});  // team:core, read and replicate
    GrantSpec ops;
    ops.scope = "team:ops";
    ops.actions = {"publish"};
    store_grant(ops);
    GrantSpec readers;
    readers.scope = "team:readers";
    readers.actions = {"read", "write"};
    store_grant(readers);
    GrantSpec old;
    old.scope = "team:old";
    old.iat_offset = -1000;  // expired long before the event
    store_grant(old);
    for (const char* s : {"team:core", "team:ops", "team:readers", "team:old", "team:none"})
      ASSERT_TRUE(db().exec("INSERT INTO memory_replication_scopes VALUES (?1, 0)", s));
  }

  // Writes a shared memory and returns what was written on standard error meanwhile.
  std::string remember(std::string_view text) {
    ::testing::internal::CaptureStderr();
    auto id = store_->remember_project("velinto", text, {}, "dev-1");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(id.ok()) << (id ? "" : id.error().message);
    return err;
  }
  std::string last_event_id() { return query_text(*store_, "SELECT event_id FROM events ORDER BY id DESC LIMIT 1"); }
};

TEST_F(EventAuthorityTest, SignsEachTeamScopeWhoseGrantAllowsReplicateOrPublish) {
  share_team_scopes();
  enroll();
  install_event_authority(*store_, quenchet());
  EXPECT_EQ(remember("build with ninja"), "");
  const std::string event_id = last_event_id();
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_replication_events"), 5);
  EXPECT_EQ(query_text(*store_, "SELECT group_concat(scope, ',') FROM (SELECT scope FROM memory_event_authors "
                                "ORDER BY scope)"),
            "team:core,team:ops");

  auto st = db().prepare("SELECT event_id, scope, author, author_user, author_device FROM memory_event_authors");
  ASSERT_TRUE(st.ok());
  int rows = 0;
  while (*st->step()) {
    ++rows;
    const std::string scope = st->column_text(1);
    SCOPED_TRACE(scope);
    EXPECT_EQ(st->column_text(0), event_id);
    EXPECT_EQ(st->column_text(3), std::string("usr_") + kCanonicalUser);
    EXPECT_EQ(st->column_text(4), device_jkt());
    const std::string author = st->column_text(2);
    // The members keep their fixed order.
    EXPECT_TRUE(author.starts_with(R"({"key":{"kty":"EC","crv":"P-256","x":")")) << author;
    EXPECT_LT(author.find(R"("scheme":"ES256","grant":")"), author.find(R"("signature":")"));
    auto parsed = records::parse_value(author);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["grant"].as_string(),
              scope == "team:core" ? query_text(*store_, "SELECT token FROM skill_shared_grants WHERE scope='team:core'")
                                   : query_text(*store_, "SELECT token FROM skill_shared_grants WHERE scope='team:ops'"));
    store::DeviceJwk jwk{"EC", (*parsed)["key"]["crv"].as_string(), (*parsed)["key"]["x"].as_string(),
                         (*parsed)["key"]["y"].as_string()};
    EXPECT_EQ(store::jwk_thumbprint(jwk), device_jkt());
    auto sig = store::base64url_decode((*parsed)["signature"].as_string());
    ASSERT_TRUE(sig.ok());
    const std::string input = memory_event_signing_input(scope, event_id);
    const std::span<const uint8_t> message(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    EXPECT_TRUE(store::verify_jwk_signature(jwk, message, *sig).ok());
    // Signed for this scope only.
    const std::string other = memory_event_signing_input("team:readers", event_id);
    EXPECT_FALSE(store::verify_jwk_signature(
                     jwk, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(other.data()), other.size()), *sig)
                     .ok());
    // The openssl command line agrees, with the message spelled out here byte by byte.
    const std::string spelled = std::string("brisel-memory-event-v1") + '\0' + scope + '\0' + event_id;
    EXPECT_EQ(input, spelled);
    EXPECT_EQ(openssl_verdict(dir_ / "openssl", quenchet() / "device.pem", "sha256", spelled, *sig), "Verified OK");
    EXPECT_EQ(openssl_verdict(dir_ / "openssl", quenchet() / "device.pem", "sha256", other, *sig),
              "Verification failure");
  }
  EXPECT_EQ(rows, 2);

  // The rows are in the file: a second handle sees them.
  auto reopened = store::BriselStore::open(db_path(), dir_ / "vault");
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(query_int(*reopened, "SELECT count(*) FROM memory_event_authors"), 2);

  // A clone for another thread signs the same way.
  auto clone = store_->try_clone();
  ASSERT_TRUE(clone.ok());
  ASSERT_TRUE(clone->remember_project("velinto", "build with make", {}, "dev-1").ok());
  EXPECT_EQ(query_int(*clone, "SELECT count(*) FROM memory_event_authors"), 4);
}

TEST_F(EventAuthorityTest, AP384DeviceKeySignsWithES384) {
  use_device_key(make_device_pem("P-384"));
  share_team_scopes();
  enroll();
  install_event_authority(*store_, quenchet());
  EXPECT_EQ(remember("build with ninja"), "");
  const std::string author = query_text(*store_, "SELECT author FROM memory_event_authors WHERE scope='team:core'");
  auto parsed = records::parse_value(author);
  ASSERT_TRUE(parsed.ok()) << author;
  EXPECT_EQ((*parsed)["scheme"].as_string(), "ES384");
  store::DeviceJwk jwk{"EC", "P-384", (*parsed)["key"]["x"].as_string(), (*parsed)["key"]["y"].as_string()};
  auto sig = store::base64url_decode((*parsed)["signature"].as_string());
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->size(), 96u);
  const std::string input = memory_event_signing_input("team:core", last_event_id());
  EXPECT_TRUE(store::verify_jwk_signature(
                  jwk, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()), *sig)
                  .ok());
  EXPECT_EQ(openssl_verdict(dir_ / "openssl", quenchet() / "device.pem", "sha384", input, *sig), "Verified OK");
}

TEST_F(EventAuthorityTest, BeforeEnrollmentTheWriteGoesThroughUnsignedWithAWarning) {
  share_team_scopes();
  install_event_authority(*store_, quenchet());
  const std::string err = remember("build with ninja");
  EXPECT_TRUE(err.starts_with("[brisel-memory] event committed unsigned: IO_ERROR: io error: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM project_memories"), 1);
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_event_authors"), 0);

  // Enrolling later, while the process runs, signs the next write.
  enroll();
  EXPECT_EQ(remember("build with make"), "");
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_event_authors"), 2);
}

TEST_F(EventAuthorityTest, WithoutAnInstalledAuthorityTheWarningSaysSo) {
  share_team_scopes();
  EXPECT_EQ(remember("build with ninja"),
            "[brisel-memory] event committed unsigned: device is not enrolled with the identity service\n");
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_event_authors"), 0);
}

TEST_F(EventAuthorityTest, NothingToSignStaysQuiet) {
  // No binding: no rows, no warning, even with an enrolled device.
  enroll();
  install_event_authority(*store_, quenchet());
  ASSERT_TRUE(db().exec("INSERT INTO memory_replication_scopes VALUES ('team:solo', 0)"));
  EXPECT_EQ(remember("one"), "");
  // A user memory is never queued for a scope.
  share_team_scopes();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store_->remember_user("alice", "likes tea", {}, "dev-1"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_event_authors"), 0);

  // The binding names another device key: nothing is signed and nothing is said.
  use_device_key(make_device_pem("P-256"));
  enroll();
  EXPECT_EQ(remember("two"), "");
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_event_authors"), 0);
}

TEST_F(EventAuthorityTest, AStaleAuthorityLeavesTheEventUnsignedWithAWarning) {
  share_team_scopes();
  enroll();
  install_event_authority(*store_, quenchet());
  store_authority_token(issuer_.sign(snapshot_claims({scope_entry("team:core", 3)}, unix_now() - 1000)));
  const std::string err = remember("build with ninja");
  EXPECT_EQ(err, "[brisel-memory] event committed unsigned: AUTH_STALE: JWT times are invalid or stale\n");
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM events"), 1);
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_event_authors"), 0);
}

TEST_F(EventAuthorityTest, ARolledBackWriteLeavesNoAuthorRows) {
  share_team_scopes();
  enroll();
  install_event_authority(*store_, quenchet());
  {
    auto tx = db().begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(store_->write_memory_in_tx("brisel://project/velinto", "draft", {}, "dev-1", false).ok());
    EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_event_authors"), 2);
  }  // rolled back
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM events"), 0);
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_event_authors"), 0);
}

TEST_F(EventAuthorityTest, EnrolledFilesMustAgree) {
  const struct {
    const char* name;
    void (*change)(Value& device, Value& claims);
    const char* want;
  } cases[] = {
      {"as enrolled", [](Value&, Value&) {}, "ok"},
      {"issuer with trailing slash",
       [](Value& d, Value& c) {
         d.set("issuer", "https://authority.example/");
         d.set("quenchet", "https://authority.example/");
         c.set("iss", "https://authority.example/");
         c.set("aud", "https://authority.example/");
       },
       "AUTHORIZATION_REQUIRED Quenchet issuer must be the enrolled HTTPS origin"},
      {"http issuer on loopback",
       [](Value& d, Value&) {
         d.set("issuer", "http://127.0.0.1:8443");
         d.set("quenchet", "http://127.0.0.1:8443");
       },
       "AUTHORIZATION_REQUIRED Quenchet issuer must be the enrolled HTTPS origin"},
      {"upper-case host",
       [](Value& d, Value&) {
         d.set("issuer", "https://Authority.example");
         d.set("quenchet", "https://Authority.example");
       },
       "AUTHORIZATION_REQUIRED Quenchet issuer must be the enrolled HTTPS origin"},
      {"issuer with a user", [](Value& d, Value&) { d.set("issuer", "https://u@authority.example"); },
       "AUTHORIZATION_REQUIRED Quenchet issuer must be the enrolled HTTPS origin"},
      {"issuer with a fragment", [](Value& d, Value&) { d.set("issuer", "https://authority.example#x"); },
       "AUTHORIZATION_REQUIRED Quenchet issuer must be the enrolled HTTPS origin"},
      {"issuer not a URL", [](Value& d, Value&) { d.set("issuer", "authority"); },
       "AUTHORIZATION_REQUIRED invalid pinned Quenchet issuer"},
      {"issuer number", [](Value& d, Value&) { d.set("issuer", 1); }, "AUTHORIZATION_REQUIRED issuer must be a string"},
      {"endpoint with trailing slash", [](Value& d, Value&) { d.set("quenchet", "https://authority.example/"); },
       "AUTHORIZATION_REQUIRED Quenchet endpoint and pinned issuer differ"},
      {"audience array", [](Value&, Value& c) { c.set("aud", Value(Value::Array{kIssuer})); },
       "AUTHORIZATION_REQUIRED retained client session differs from enrolled identity"},
      {"other surface", [](Value&, Value& c) { c.set("sub", "surface-8"); },
       "AUTHORIZATION_REQUIRED retained client session differs from enrolled identity"},
      {"service session", [](Value&, Value& c) { c.set("cls", "service"); },
       "AUTHORIZATION_REQUIRED retained client session differs from enrolled identity"},
      {"bound to another key", [](Value&, Value& c) { c.set("bnd", Value::object()); },
       "AUTHORIZATION_REQUIRED retained client session differs from enrolled identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value d = device_record();
    Value claims = session_claims();
    c.change(d, claims);
    enroll(d, claims);
    EXPECT_EQ(outcome(load_enrolled_authority(quenchet())), c.want);
  }

  enroll(device_record(), session_claims(), ".c2ln.extra");
  EXPECT_EQ(outcome(load_enrolled_authority(quenchet())), "AUTHORIZATION_REQUIRED retained Quenchet session malformed");
  enroll();
  write_file(quenchet() / "device.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(outcome(load_enrolled_authority(quenchet())), "AUTHORIZATION_REQUIRED retained Quenchet device key invalid");
  write_file(quenchet() / "device.pem", "\xFF\xFE");
  EXPECT_EQ(outcome(load_enrolled_authority(quenchet())).substr(0, 18), "IO_ERROR io error:");
  // Overlong forms and surrogates are not UTF-8 either, though their bytes have the right shape.
  for (const char* bad : {"-----BEGIN \xC0\xAF", "-----BEGIN \xED\xA0\x80"}) {
    write_file(quenchet() / "device.pem", bad);
    EXPECT_EQ(outcome(load_enrolled_authority(quenchet())).substr(0, 18), "IO_ERROR io error:") << bad;
  }
  std::filesystem::remove(quenchet() / "device.pem");
  EXPECT_EQ(outcome(load_enrolled_authority(quenchet())).substr(0, 18), "IO_ERROR io error:");
  enroll();
  write_file(quenchet() / "device.json", "{");
  EXPECT_EQ(outcome(load_enrolled_authority(quenchet())).substr(0, 30), "INVALID_ARGUMENT invalid JSON:");
  write_file(quenchet() / "device.json", records::to_text(device_record()));
  write_file(quenchet() / "session-device.json", R"({"token":7,"surface":"s"})");
  EXPECT_EQ(outcome(load_enrolled_authority(quenchet())), "AUTHORIZATION_REQUIRED token must be a string");
  write_file(quenchet() / "session-device.json", R"({"token":"a.b=.c","surface":"s"})");
  EXPECT_EQ(outcome(load_enrolled_authority(quenchet())), "AUTHORIZATION_REQUIRED invalid JWT base64url");
}

TEST_F(EventAuthorityTest, CutAndRandomEnrollmentFilesAreRefused) {
  enroll();
  const std::string device = records::to_text(device_record());
  std::string session;
  {
    std::ifstream in(quenchet() / "session-device.json");
    session.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (size_t n = 0; n < session.size(); n += 3) {
    write_file(quenchet() / "session-device.json", session.substr(0, n));
    EXPECT_NE(outcome(load_enrolled_authority(quenchet())), "ok") << n;
  }
  write_file(quenchet() / "session-device.json", session);
  for (size_t n = 0; n < device.size(); ++n) {
    write_file(quenchet() / "device.json", device.substr(0, n));
    EXPECT_NE(outcome(load_enrolled_authority(quenchet())), "ok") << n;
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    std::string noise;
    for (size_t n = rng() % 64; n > 0; --n) noise.push_back(static_cast<char>(rng() % 256));
    write_file(quenchet() / (i % 2 ? "device.json" : "session-device.json"), noise);
    EXPECT_NE(outcome(load_enrolled_authority(quenchet())), "ok");
  }
}

TEST(QuenchetDir, EnvironmentThenHomeThenTheOlderBrokerFolder) {
  auto saved = [](const char* n) { const char* v = std::getenv(n); return v ? std::optional<std::string>(v) : std::nullopt; };
  const auto brisel = saved("BRISEL_QUENCHET_DIR"), kestrum = saved("KESTRUM_QUENCHET_DIR"), home = saved("HOME");
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() / ("quenchet-dir-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp / ".config" / "kestrum-broker");
  setenv("BRISEL_QUENCHET_DIR", "  /a/b  ", 1);
  setenv("KESTRUM_QUENCHET_DIR", "/c", 1);
  EXPECT_EQ(resolve_quenchet_dir(), "/a/b");
  setenv("BRISEL_QUENCHET_DIR", "  ", 1);
  EXPECT_EQ(resolve_quenchet_dir(), "/c");
  unsetenv("BRISEL_QUENCHET_DIR");
  unsetenv("KESTRUM_QUENCHET_DIR");
  setenv("HOME", tmp.c_str(), 1);
  EXPECT_EQ(resolve_quenchet_dir(), tmp / ".config" / "kestrum-broker");
  std::filesystem::create_directories(tmp / ".config" / "kestrum-quenchet");
  EXPECT_EQ(resolve_quenchet_dir(), tmp / ".config" / "kestrum-quenchet");
  std::filesystem::remove_all(tmp);
  auto restore = [](const char* n, const std::optional<std::string>& v) {
    if (v) setenv(n, v->c_str(), 1); else unsetenv(n);
  };
  restore("BRISEL_QUENCHET_DIR", brisel);
  restore("KESTRUM_QUENCHET_DIR", kestrum);
  restore("HOME", home);
}

}  // namespace
}  // namespace brisel::skills

namespace brisel::skills {
namespace {

// A device key or session file that is a link is not followed, even to a valid file.
TEST_F(EventAuthorityTest, LinkedEnrollmentFilesAreNotFollowed) {
  enroll();
  ASSERT_TRUE(std::holds_alternative<EnrolledAuthority>(load_enrolled_authority(quenchet())));
  for (const char* name : {"device.pem", "session-device.json", "device.json"}) {
    SCOPED_TRACE(name);
    enroll();
    const auto real = dir_ / (std::string("elsewhere-") + name);
    std::filesystem::rename(quenchet() / name, real);
    std::filesystem::create_symlink(real, quenchet() / name);
    auto loaded = load_enrolled_authority(quenchet());
    ASSERT_TRUE(std::holds_alternative<SkillError>(loaded));
    EXPECT_EQ(std::get<SkillError>(loaded).code, SkillErrorCode::IO_ERROR);
    std::filesystem::remove(quenchet() / name);
  }
}

}  // namespace
}  // namespace brisel::skills
