// Pages of team memory events between two devices' stores: a peer's device key signs
// each event, its grant comes from the sharing authority this store is bound to, and only
// events whose author verifies enter the store. Signatures are checked once more with
// the openssl command line.
#include "base/process.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/event_authority.hpp"
#include "engine/skills/memory_author_verifier.hpp"
#include "engine/skills/tests/sharing_fixture.hpp"
#include "engine/store/replication.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brisel::skills {
namespace {

using records::EventRecord;
using records::MemoryBatch;
using records::Value;
using store::testing::query_int;
using namespace testing;

class MemoryReplicationTest : public SharingTest {
 protected:
  void SetUp() override {
    SharingTest::SetUp();
    peer_pem_ = make_device_pem("P-256");
    peer_.emplace(std::move(*store::DeviceSigningKey::from_pem(peer_pem_)));
    bind();
    store_authority({scope_entry("team:core", 3), scope_entry("team:ops", 3)});
    core_grant_ = grant_for("team:core", {"read", "replicate"});
    // One clock reading per test: an event built twice must keep its identity even when
    // the second falls over between the two builds.
    now_micros_ = unix_now() * 1'000'000;
  }

  std::string grant_for(const std::string& scope, std::vector<std::string> actions) {
    GrantSpec g;
    g.scope = scope;
    g.actions = std::move(actions);
    g.device_jkt = peer_->thumbprint();
    return grant_token(g);
  }

  // A remembered project memory as the peer records it, signed for `scope`.
  EventRecord event(int64_t row, const std::string& text, const std::string& scope = "team:core",
                    std::optional<std::string> grant = std::nullopt, int64_t micros = 0) {
    const std::string uri = "brisel://project/velinto";
    records::Mutation m;
    m.entity = store::entity_digest(uri, text);
    m.content = text;
    m.tags = {"build"};
    EventRecord e;
    e.id = row;
    e.uri = uri;
    e.action = "remember";
    e.payload = records::encode_text(m);
    e.timestamp = micros ? micros : now_micros_ + row;
    e.origin_device = "peer-device";
    e.signature = "local-assertion";
    e.event_id = store::compute_event_id(e.uri, e.action, e.payload, e.timestamp, e.origin_device);
    const std::string input = memory_event_signing_input(scope, e.event_id);
    auto sig = peer_->sign_b64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    records::EventAuthor a;
    a.key = records::DeviceJwk{peer_->jwk().kty, peer_->jwk().crv, peer_->jwk().x, peer_->jwk().y};
    a.scheme = "ES256";
    a.grant = grant.value_or(core_grant_);
    a.signature = *sig;
    e.author = a;
    return e;
  }
  static MemoryBatch page(std::vector<EventRecord> events) {
    MemoryBatch b;
    b.next_cursor = events.empty() ? 0 : events.back().id;
    b.events = std::move(events);
    return b;
  }

  // Receives a page with this store's verifier; returns the count or the error text, and
  // what was written on standard error.
  std::pair<std::string, std::string> receive(const MemoryBatch& batch, std::string_view scope = "team:core") {
    auto verifier = open_memory_author_verifier(db());
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SharedAuthorityVerifier>>(verifier));
    ::testing::internal::CaptureStderr();
    auto r = store::receive_memory_batch(*store_, "peer-device", scope, batch,
                                         std::get<std::unique_ptr<SharedAuthorityVerifier>>(verifier).get());
    std::string err = ::testing::internal::GetCapturedStderr();
    return {r ? std::to_string(*r) : r.error().message, err};
  }
  std::string snapshot() {
    return std::to_string(query_int(*store_, "SELECT COUNT(*) FROM events")) + "/" +
           std::to_string(query_int(*store_, "SELECT COUNT(*) FROM project_memories")) + "/" +
           std::to_string(query_int(*store_, "SELECT COUNT(*) FROM memory_event_authors")) + "/" +
           std::to_string(query_int(*store_, "SELECT COALESCE(MAX(cursor),-1) FROM memory_replication_cursors"));
  }

  std::string peer_pem_;
  std::optional<store::DeviceSigningKey> peer_;
  std::string core_grant_;
  int64_t now_micros_ = 0;
};

TEST_F(MemoryReplicationTest, APageOfVerifiedEventsAppliesOnceAndPagesOnward) {
  auto [count, err] = receive(page({event(1, "build with ninja"), event(2, "run ctest")}));
  EXPECT_EQ(count, "2");
  EXPECT_EQ(err, "");
  EXPECT_EQ(query_int(*store_, "SELECT COUNT(*) FROM project_memories WHERE repo='velinto'"), 2);
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT DISTINCT author_user FROM memory_event_authors"),
            std::string("usr_") + kCanonicalUser);
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT DISTINCT author_device FROM memory_event_authors"),
            peer_->thumbprint());
  EXPECT_EQ(query_int(*store_, "SELECT cursor FROM memory_replication_cursors WHERE peer='peer-device'"), 2);

  // The same page again: the cursor refuses it; a push of the same events skips them.
  EXPECT_EQ(receive(page({event(1, "build with ninja")})).first, "invalid scoped batch cursor");
  auto verifier = std::get<std::unique_ptr<SharedAuthorityVerifier>>(open_memory_author_verifier(db()));
  auto pushed = store::apply_memory_events(*store_, "team:core", {event(1, "build with ninja")}, verifier.get());
  ASSERT_TRUE(pushed.ok());
  EXPECT_EQ(*pushed, 0);

  // This store pages them on with their authors.
  auto onward = store::memory_batch(*store_, "team:core", 0, 1);
  ASSERT_TRUE(onward.ok()) << onward.error().message;
  ASSERT_EQ(onward->events.size(), 1u);
  EXPECT_TRUE(onward->has_more);
  ASSERT_TRUE(onward->events[0].author.has_value());
  EXPECT_EQ(onward->events[0].author->grant, core_grant_);
  auto rest = store::memory_batch(*store_, "team:core", onward->next_cursor, 64);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->events.size(), 1u);
  EXPECT_FALSE(rest->has_more);
  EXPECT_EQ(store::memory_batch(*store_, "team:core", -1).error().message, "negative replication cursor");
}

// Each faulty page is refused as a whole and changes nothing.
TEST_F(MemoryReplicationTest, FaultyPagesAreRefusedWhole) {
  std::vector<EventRecord> many;
  for (int i = 1; i <= 65; ++i) many.push_back(event(i, "note " + std::to_string(i)));
  MemoryBatch backwards = page({event(2, "b"), event(1, "a")});
  backwards.next_cursor = 2;
  MemoryBatch beyond = page({event(5, "a")});
  beyond.next_cursor = 4;
  MemoryBatch more_without_events = page({});
  more_without_events.has_more = true;
  EventRecord future = event(2, "later", "team:core", std::nullopt, (unix_now() + 61) * 1'000'000);
  EventRecord forged = event(2, "forged");
  forged.payload.replace(forged.payload.find("forged"), 6, "f0rged");
  EventRecord user = event(1, "mine");
  user.uri = "brisel://user/usr_x";
  EventRecord dotted = event(1, "dots");
  dotted.uri = "brisel://project/../etc";
  dotted.event_id = store::compute_event_id(dotted.uri, dotted.action, dotted.payload, dotted.timestamp,
                                            dotted.origin_device);
  struct Case {
    const char* what;
    MemoryBatch batch;
    std::string scope, error;
  };
  const std::vector<Case> cases = {
      {"oversized", page(many), "team:core", "memory batch exceeds bounds"},
      {"out of order", backwards, "team:core", "batch events not in cursor order"},
      {"past its next cursor", beyond, "team:core", "batch events not in cursor order"},
      {"has_more without events", more_without_events, "team:core", "invalid scoped batch cursor"},
      {"from the future", page({event(1, "now"), future}), "team:core", "invalid canonical memory mutation"},
      {"forged payload", page({event(1, "fine"), forged}), "team:core",
       "invalid event digest or unsupported event signature"},
      {"another scope kind", page({event(1, "x")}), "personal:usr_1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",
       "memory replication requires an exact team scope"},
      {"a user memory", page({user}), "team:core", "excluded or oversized memory event"},
      {"dot segments", page({dotted}), "team:core", "unsafe memory path"},
  };
  for (const auto& c : cases) {
    const std::string before = snapshot();
    EXPECT_EQ(receive(c.batch, c.scope).first, c.error) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }
  // A page whose events already arrived for another scope.
  ASSERT_EQ(receive(page({event(1, "shared")}), "team:core").first, "1");
  EXPECT_EQ(receive(page({event(1, "shared", "team:ops", grant_for("team:ops", {"publish"}))}), "team:ops").first,
            "event already belongs to another scope or local-only history");
}

// Events whose author does not verify are dropped one by one; the rest of the page stays.
TEST_F(MemoryReplicationTest, EveryKeptEventHasAVerifiedAuthor) {
  EventRecord no_author = event(2, "anonymous");
  no_author.author.reset();
  EventRecord bad_signature = event(3, "tampered");
  bad_signature.author->signature = event(99, "something else").author->signature;
  TestIssuer stranger = TestIssuer::make("P-256", "issuer-9");
  EventRecord unknown_kid = event(4, "unknown key");
  {
    records::Value claims = records::Value::object();
    claims.set("iss", kIssuer);
    unknown_kid.author->grant = stranger.sign(claims);
  }
  EventRecord other_team = event(5, "ops grant", "team:core", grant_for("team:ops", {"publish"}));
  EventRecord read_only = event(6, "read only", "team:core", grant_for("team:core", {"read"}));
  EventRecord scheme = event(7, "scheme");
  scheme.author->scheme = "ES384";
  EventRecord padded = event(8, "padded");
  padded.author->signature += "=";

  auto [count, err] = receive(page({event(1, "kept"), no_author, bad_signature, unknown_kid, other_team, read_only,
                                    scheme, padded, event(9, "kept too")}));
  EXPECT_EQ(count, "2");
  EXPECT_EQ(query_int(*store_, "SELECT COUNT(*) FROM project_memories"), 2);
  EXPECT_EQ(query_int(*store_, "SELECT COUNT(*) FROM memory_event_authors"), 2);
  for (const char* refusal :
       {"memory event has no verifiable author", "memory event author signature failed",
        "memory event author grant names a key the authority does not list",
        "memory event author has no replicate or publish grant for this team",
        "memory event author scheme differs from its key", "memory event signature encoding invalid"})
    EXPECT_NE(err.find(refusal), std::string::npos) << refusal << "\n" << err;
  EXPECT_NE(err.find("[brisel-memory] refused event " + no_author.event_id + " for team:core: "), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 7);

  // Without a shared binding nothing can be verified, so nothing is applied.
  ASSERT_TRUE(db().exec("DELETE FROM skill_shared_binding"));
  auto none = open_memory_author_verifier(db());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SharedAuthorityVerifier>>(none));
  EXPECT_EQ(std::get<std::unique_ptr<SharedAuthorityVerifier>>(none), nullptr);
  ::testing::internal::CaptureStderr();
  auto r = store::apply_memory_events(*store_, "team:core", {event(10, "unbound")}, nullptr);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
}

// The DER form of a raw r||s ECDSA signature, for the openssl command line.
std::string der_signature(const std::vector<uint8_t>& raw) {
  auto integer = [](std::vector<uint8_t> v) {
    size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0) ++i;
    v.erase(v.begin(), v.begin() + static_cast<long>(i));
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    std::string out{char(0x02), char(v.size())};
    out.append(v.begin(), v.end());
    return out;
  };
  const size_t half = raw.size() / 2;
  const std::string body = integer({raw.begin(), raw.begin() + static_cast<long>(half)}) +
                           integer({raw.begin() + static_cast<long>(half), raw.end()});
  return std::string{char(0x30), char(body.size())} + body;
}

TEST_F(MemoryReplicationTest, TheOpensslCommandLineAcceptsTheAuthorSignatures) {
  const EventRecord e = event(1, "checked by openssl");
  const auto dir = dir_ / "openssl";
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  };
  write("device.pem", peer_pem_);
  write("message.bin", memory_event_signing_input("team:core", e.event_id));
  auto raw = store::base64url_decode(e.author->signature);
  ASSERT_TRUE(raw.ok());
  write("signature.der", der_signature(*raw));
  auto run = [&](std::vector<std::string> argv) {
    base::process::Options o;
    o.argv = std::move(argv);
    o.cwd = dir;
    auto r = base::process::run(o);
    EXPECT_TRUE(r.ok());
    return r ? r->status.shell_code() : -1;
  };
  ASSERT_EQ(run({"openssl", "pkey", "-in", "device.pem", "-pubout", "-out", "public.pem"}), 0)
      << "install openssl (scripts/bootstrap)";
  EXPECT_EQ(run({"openssl", "dgst", "-sha256", "-verify", "public.pem", "-signature", "signature.der", "message.bin"}),
            0);
  write("message.bin", memory_event_signing_input("team:ops", e.event_id));
  EXPECT_NE(run({"openssl", "dgst", "-sha256", "-verify", "public.pem", "-signature", "signature.der", "message.bin"}),
            0);
  EXPECT_EQ(receive(page({e})).first, "1");
}

}  // namespace
}  // namespace brisel::skills
