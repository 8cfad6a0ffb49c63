// A real store file with a local identity bound to a sharing authority: an issuer key
// that signs the epochs snapshot and every grant, the local device's own grant, and
// author devices whose grants and device keys sign skill events the way a peer does.
#pragma once

#include "base/digest.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/admission.hpp"
#include "engine/skills/manifest.hpp"
#include "engine/skills/revision_digest.hpp"
#include "engine/skills/tests/token_fixture.hpp"
#include "engine/store/tests/store_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brisel::skills::testing {

using records::Value;

inline Value string_array(std::initializer_list<std::string> items) {
  Value::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return Value(std::move(a));
}

inline std::string iso_seconds(int64_t unix) { return base::time::iso8601_s(base::time::from_epoch_ms(unix * 1000)); }

// A device that writes skill events: its key and the canonical user it acts for.
struct Device {
  store::DeviceSigningKey key;
  std::string subject;  // canonical user UUID
  std::string user_id() const { return "usr_" + subject; }
  std::string thumbprint() const { return key.thumbprint(); }
  Value jwk() const {
    Value k = Value::object();
    k.set("kty", key.jwk().kty);
    k.set("crv", key.jwk().crv);
    k.set("x", key.jwk().x);
    k.set("y", key.jwk().y);
    return k;
  }
  static Device make(std::string curve = "P-256") {
    auto key = store::DeviceSigningKey::generate(curve);
    EXPECT_TRUE(key.ok());
    return Device{std::move(*key), base::Uuid::v4().str()};
  }
};

// What an event is made of; the defaults give a valid content root in team "core".
struct EventShape {
  std::string package_id{};
  std::string slug = "deploy";
  std::string scope_kind = "team";
  std::string scope_id = "core";
  records::RevisionKind kind = records::RevisionKind::content;
  std::vector<std::string> parent_digests{};  // revision parents, in stored order
  std::vector<std::string> parent_events{};   // envelope parents, in signed order
  std::string skill_md = "# deploy\n";        // the content decides the manifest
  std::string description = "Deploy the app";
  std::optional<std::string> resolution{};
  int64_t observed_at = 0;  // Unix seconds; 0 takes the fixture's now
};

struct BuiltEvent {
  RemoteSkillEvent event;
  std::string id;      // event id
  std::string digest;  // revision digest
};

class AdmissionTest : public store::testing::StoreTest {
 public:  // the case tables reach into the fixture
  void SetUp() override {
    StoreTest::SetUp();
    store_.emplace(open_store());
    now_ = unix_now();
    issuer_key_ = TestIssuer::make("P-256", "issuer-1");
    local_ = Device::make();
    canonical_user_ = local_.subject;
    author_ = Device::make("P-384");
    identity_ = LocalIdentity{"usr_" + base::Uuid::v4().str(), "node-" + std::string(64, 'a'), ""};
    auto& db = store_->db();
    ASSERT_TRUE(
        db.exec("INSERT INTO skill_local_identity (singleton, user_id, device_id, display_name, created_at) "
                "VALUES (1, ?1, ?2, '', '2026-01-01T00:00:00Z')",
                identity_.user_id, identity_.device_id));
    ASSERT_TRUE(db.exec("INSERT INTO skill_shared_binding VALUES(1,?1,?2,'cli',?3,?4)", identity_.user_id, kIssuer,
                        canonical_user_, local_.thumbprint()));
    store_authority(now_, now_ + 800);
    store_grant("team:core", local_, {"read", "replicate"});
  }

  static constexpr const char* kIssuer = "https://authority.test";

  Value keys() const { return key_array({issuer_key_->jwk()}); }

  // The epochs snapshot issued at `iat` for the bound user and device.
  void store_authority(int64_t iat, int64_t exp) {
    auto keyset = encode_canonical_skill_json(keys());
    const auto sha = base::digest::sha256_bytes(std::get<std::string>(keyset));
    Value claims = Value::object();
    claims.set("iss", kIssuer);
    claims.set("aud", "brisel-skills-epochs-v1");
    claims.set("purpose", "skill_epochs");
    claims.set("iat", Value(iat));
    claims.set("nbf", Value(iat));
    claims.set("exp", Value(exp));
    claims.set("issued_at", Value(iat));
    claims.set("valid_until", Value(exp));
    claims.set("jti", "snap-" + base::Uuid::v4().str());
    claims.set("keyset_digest", store::base64url_encode(std::span<const uint8_t>(sha.data(), sha.size())));
    claims.set("sub", canonical_user_);
    Value cnf = Value::object();
    cnf.set("jkt", local_.thumbprint());
    claims.set("cnf", cnf);
    Value::Array scopes;
    for (const char* s : {"team:core", "team:other", "project:prj_00000000-0000-4000-8000-000000000001"}) {
      Value entry = Value::object();
      entry.set("scope", s);
      entry.set("acl_epoch", Value(1));
      scopes.push_back(entry);
    }
    claims.set("scopes", Value(std::move(scopes)));
    ASSERT_TRUE(
        store_->db().exec("INSERT INTO skill_shared_authority VALUES(1,?1,?2) ON CONFLICT(singleton) DO UPDATE SET "
                          "keys_json=excluded.keys_json, snapshot=excluded.snapshot",
                          records::to_text(keys()), issuer_key_->sign(claims)));
  }

  std::string grant_token(const Device& device, const std::string& scope, std::initializer_list<std::string> actions,
                          int64_t iat = 0) const {
    if (iat == 0) iat = now_ - 10;
    Value claims = Value::object();
    claims.set("iss", kIssuer);
    claims.set("aud", "brisel-skills-v1");
    claims.set("purpose", "skill_access");
    claims.set("iat", Value(iat));
    claims.set("nbf", Value(iat));
    claims.set("exp", Value(iat + 890));
    claims.set("jti", "grant-" + base::Uuid::v4().str());
    claims.set("sub", device.subject);
    Value cnf = Value::object();
    cnf.set("jkt", device.thumbprint());
    claims.set("cnf", cnf);
    claims.set("scope", scope);
    claims.set("actions", string_array(actions));
    claims.set("acl_epoch", Value(1));
    return issuer_key_->sign(claims);
  }

  void store_grant(const std::string& scope, const Device& device, std::initializer_list<std::string> actions) {
    ASSERT_TRUE(store_->db().exec(
        "INSERT INTO skill_shared_grants VALUES(?1,?2) ON CONFLICT(scope) DO UPDATE SET token=excluded.token", scope,
        grant_token(device, scope, actions)));
  }

  static Value card(const std::string& name, const std::string& description) {
    Value tools = Value::object();
    tools.set("presence", "absent");
    tools.set("entries", Value::array());
    Value c = Value::object();
    c.set("name", name);
    c.set("description", description);
    c.set("allowed_tools", tools);
    for (const char* list : {"tags", "required_capabilities", "requires_bins", "requires_env", "format_warnings",
                             "unrecognized_policy_fields"})
      c.set(list, Value::array());
    c.set("helpers", Value::object());
    c.set("disable_model_invocation", false);
    return c;
  }

  static records::FileManifest manifest_of(const std::string& skill_md) {
    records::FileEntry e;
    e.path = "SKILL.md";
    e.digest = records::Blake3Digest{base::digest::blake3(skill_md)};
    e.bytes = skill_md.size();
    e.media_type = "text/markdown";
    records::FileManifest m;
    m.files.push_back(e);
    m.total_bytes = e.bytes;
    return m;
  }

  // Recomputes the event id and signs it with the device, as the writing peer does.
  static std::string sign_envelope(Value& envelope, const Device& device) {
    Value copy = envelope;
    copy.set("event_id", Value());
    copy.set("signature", Value());
    auto digest = domain_digest_json(domain_tag::kEvent, copy);
    EXPECT_TRUE(std::holds_alternative<std::string>(digest));
    if (!std::holds_alternative<std::string>(digest)) return {};
    const std::string id = std::get<std::string>(digest);
    envelope.set("event_id", id);
    auto sig = device.key.sign_b64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
    EXPECT_TRUE(sig.ok());
    envelope.set("signature", *sig);
    return id;
  }

  BuiltEvent build(EventShape shape, const Device& author, std::optional<std::string> grant = std::nullopt) {
    if (shape.package_id.empty()) shape.package_id = package_id_;
    if (shape.observed_at == 0) shape.observed_at = now_;
    records::PackageRevision r;
    r.package_id = shape.package_id;
    r.scope_kind = shape.scope_kind;
    r.scope_id = shape.scope_id;
    r.slug = shape.slug;
    for (const auto& p : shape.parent_digests) r.parents.push_back(records::Blake3Digest{p});
    r.kind = shape.kind;
    r.source = records::source::Local{"shared"};
    r.authored_by = records::AuthorRef{author.user_id(), author.thumbprint()};
    const bool content = shape.kind == records::RevisionKind::content;
    r.change_reason = content ? "Shared skill update" : "Shared skill deletion";
    BuiltEvent out;
    if (content) {
      out.event.manifest = manifest_of(shape.skill_md);
      r.manifest_digest = records::Blake3Digest{std::get<Digest>(manifest_digest(*out.event.manifest)).text()};
    }
    out.digest = std::get<Digest>(revision_digest(r)).text();
    out.event.revision = r;

    Value scope = Value::object();
    scope.set("kind", shape.scope_kind);
    scope.set("id", shape.scope_id);
    Value parents = Value::array();
    for (const auto& p : shape.parent_events) parents.as_array().emplace_back(p);
    Value e = Value::object();
    e.set("schema_version", Value(1));
    e.set("acl_epoch", Value(1));
    e.set("author_device_id", author.thumbprint());
    e.set("author_key", author.jwk());
    e.set("author_seq", Value(1));
    e.set("author_user_id", author.user_id());
    const std::string token =
        grant ? *grant : grant_token(author, shape.scope_kind + ":" + shape.scope_id, {"read", "replicate", "write"});
    e.set("grant", token);
    e.set("grant_id", jti_of(token));
    e.set("metadata", content ? card(shape.slug, shape.description) : Value());
    e.set("observed_at", iso_seconds(shape.observed_at));
    e.set("package_id", shape.package_id);
    e.set("parents", parents);
    if (shape.resolution) e.set("resolution", *shape.resolution);
    e.set("revision_digest", out.digest);
    e.set("scope", scope);
    e.set("signature_scheme", author.key.scheme());
    e.set("slug", shape.slug);
    out.id = sign_envelope(e, author);
    out.event.envelope = std::move(e);
    return out;
  }

  // After a change of the revision: its digest into the envelope, then signed again.
  void resign(BuiltEvent& e, const Device& author) {
    e.digest = std::get<Digest>(revision_digest(e.event.revision)).text();
    e.event.envelope.set("revision_digest", e.digest);
    e.id = sign_envelope(e.event.envelope, author);
  }
  void resign(BuiltEvent& e) { resign(e, author_); }

  // A child of `parent` (content unless told otherwise).
  BuiltEvent child_of(const BuiltEvent& parent, std::string skill_md, EventShape shape = {}) {
    shape.parent_digests = {parent.digest};
    shape.parent_events = {parent.id};
    shape.skill_md = std::move(skill_md);
    return build(std::move(shape), author_);
  }

  static std::string jti_of(const std::string& token) {
    const size_t a = token.find('.'), b = token.find('.', a + 1);
    auto payload = store::base64url_decode(token.substr(a + 1, b - a - 1));
    auto v = records::parse_value(std::string(payload->begin(), payload->end()));
    return (*v)["jti"].as_string();
  }

  SkillResult<Value> admit(const std::vector<RemoteSkillEvent>& events, const Endorsements& endorsements = {},
                           std::optional<int64_t> at = std::nullopt) {
    return admit_remote_endorsed_at(store_->db(), identity_, events, endorsements, at.value_or(now_));
  }
  static std::vector<RemoteSkillEvent> batch(std::initializer_list<const BuiltEvent*> events) {
    std::vector<RemoteSkillEvent> out;
    for (const auto* e : events) out.push_back(e->event);
    return out;
  }

  int64_t count(base::sqlite::Sql sql) { return store::testing::query_int(*store_, sql); }
  int64_t generation() { return count("SELECT generation FROM skill_catalog_meta WHERE singleton=1"); }
  // Rows of the skill tables that admission writes.
  int64_t skill_rows() {
    return count(
        "SELECT (SELECT COUNT(*) FROM skill_packages)+(SELECT COUNT(*) FROM skill_slot_ledger)+"
        "(SELECT COUNT(*) FROM skill_revisions)+(SELECT COUNT(*) FROM skill_files)+"
        "(SELECT COUNT(*) FROM skill_heads)+(SELECT COUNT(*) FROM skill_events)+"
        "(SELECT COUNT(*) FROM skill_revision_metadata)+(SELECT COUNT(*) FROM skill_search_fts)+"
        "(SELECT COUNT(*) FROM skill_outbox)+(SELECT COUNT(*) FROM skill_derivatives)");
  }

  static void expect_error(const SkillResult<Value>& r, SkillErrorCode code, const std::string& message) {
    const auto* e = std::get_if<SkillError>(&r);
    ASSERT_NE(e, nullptr) << "admitted: " << records::to_text(std::get<Value>(r));
    EXPECT_EQ(store::skill_error_code_name(e->code), store::skill_error_code_name(code)) << e->message;
    EXPECT_EQ(e->message, message);
  }
  static Value expect_report(const SkillResult<Value>& r, uint64_t admitted) {
    const auto* v = std::get_if<Value>(&r);
    EXPECT_NE(v, nullptr) << std::get<SkillError>(r).message;
    if (!v) return Value();
    EXPECT_EQ((*v)["admitted_events"], Value(admitted));
    EXPECT_EQ((*v)["committed"], Value(admitted > 0));
    EXPECT_EQ((*v)["content"], Value("not_requested"));
    return *v;
  }

  std::optional<store::BriselStore> store_;
  int64_t now_ = 0;
  std::optional<TestIssuer> issuer_key_;
  Device local_ = Device::make();
  Device author_ = Device::make();
  std::string canonical_user_;
  LocalIdentity identity_;
  std::string package_id_ = "pkg_" + base::Uuid::v4().str();
};

}  // namespace brisel::skills::testing
