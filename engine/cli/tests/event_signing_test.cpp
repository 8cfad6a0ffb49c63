// brisel signs the memory events it queues for team scopes with the device's enrolled
// key (the skills library's event authority, installed when brisel opens the store).
#include "engine/cli/tests/brisel_fixture.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/event_authority.hpp"
#include "engine/skills/tests/sharing_fixture.hpp"

namespace brisel::cli {
namespace {

using namespace skills::testing;
using store::testing::query_int;
using store::testing::query_text;

class BriselEventSigning : public SharingTest {
 protected:
  std::filesystem::path quenchet() const { return dir_ / "quenchet"; }

  // The files the identity service's enrollment leaves: device record, key and session.
  void enroll() {
    records::Value device = records::Value::object();
    device.set("issuer", kIssuer);
    device.set("quenchet", kIssuer);
    records::Value claims = records::Value::object();
    claims.set("iss", kIssuer);
    claims.set("aud", kIssuer);
    claims.set("sub", kSurface);
    claims.set("cls", "client");
    records::Value bnd = records::Value::object();
    bnd.set("jkt", device_jkt());
    claims.set("bnd", bnd);
    claims.set("exp", skills::unix_now() + 3600);
    records::Value session = records::Value::object();
    session.set("token", b64url(R"({"alg":"ES256","typ":"JWT"})") + "." + b64url(records::to_text(claims)) + ".c2ln");
    session.set("surface", kSurface);
    std::filesystem::create_directories(quenchet());
    base::testing::write_file(quenchet() / "device.json", records::to_text(device));
    base::testing::write_file(quenchet() / "device.pem", device_pem_);
    base::testing::write_file(quenchet() / "session-device.json", records::to_text(session));
  }

  testing::Outcome brisel(std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", db_path().string()});
    return testing::run_brisel(args,
                               {{"HOME", (dir_ / "home").string()},
                                {"BRISEL_DEVICE", "dev-1"},
                                {"KESTRUM_MODELS_DIR", (dir_ / "models").string()},
                                {"BRISEL_QUENCHET_DIR", quenchet().string()}},
                               dir_);
  }
};

TEST_F(BriselEventSigning, UnsignedBeforeEnrollmentSignedAfter) {
  bind();
  store_authority({scope_entry("team:core", 3)});
  store_grant({});  // team:core: read and replicate
  ASSERT_TRUE(db().exec("INSERT INTO memory_replication_scopes VALUES ('team:core', 0)"));
  ::testing::internal::CaptureStderr();  // this handle has no authority and warns
  const int64_t id = *store_->remember_project("velinto", "build with ninja", {}, "dev-1");
  (void)::testing::internal::GetCapturedStderr();
  const std::string target = "brisel://project/velinto";

  auto r = brisel({"memory", "update", "--target", target, "--id", std::to_string(id), "--new", "build with make"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("[brisel-memory] event committed unsigned: IO_ERROR: io error: ")) << r.err;
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_event_authors"), 0);

  enroll();
  r = brisel({"memory", "update", "--target", target, "--id", std::to_string(id), "--new", "build with cmake"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string event_id = query_text(*store_, "SELECT event_id FROM events ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_event_authors"), 1);
  EXPECT_EQ(query_text(*store_, "SELECT scope FROM memory_event_authors"), "team:core");

  // The signature is the device key's over this scope and this event.
  auto author = records::parse_value(query_text(*store_, "SELECT author FROM memory_event_authors"));
  ASSERT_TRUE(author.ok());
  EXPECT_EQ(query_text(*store_, "SELECT event_id FROM memory_event_authors"), event_id);
  store::DeviceJwk jwk{"EC", (*author)["key"]["crv"].as_string(), (*author)["key"]["x"].as_string(),
                       (*author)["key"]["y"].as_string()};
  EXPECT_EQ(store::jwk_thumbprint(jwk), device_jkt());
  auto sig = store::base64url_decode((*author)["signature"].as_string());
  ASSERT_TRUE(sig.ok());
  const std::string input = skills::memory_event_signing_input("team:core", event_id);
  EXPECT_TRUE(store::verify_jwk_signature(
                  jwk, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()), *sig)
                  .ok());
}

}  // namespace
}  // namespace brisel::cli
