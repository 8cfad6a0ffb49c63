#include "engine/skills/remote_event.hpp"

#include "base/time.hpp"
#include "engine/store/device_key.hpp"

#include <chrono>

namespace brisel::skills {

using records::Value;

SkillCheck check_shared_revision_provenance(const records::PackageRevision& revision) {
  const auto& p = revision.provenance;
  const bool no_provenance = !p.source_package_id && !p.source_revision && !p.local_session_ref;
  bool shareable = false;
  if (const auto* local = std::get_if<records::source::Local>(&revision.source)) {
    shareable =
        local->locator == "shared" &&
        ((revision.kind == records::RevisionKind::content && revision.change_reason == "Shared skill update") ||
         (revision.kind == records::RevisionKind::tombstone && revision.change_reason == "Shared skill deletion"));
  } else if (const auto* learned = std::get_if<records::source::Learned>(&revision.source)) {
    shareable = !learned->local_session_ref && revision.kind == records::RevisionKind::content &&
                revision.change_reason == "Learned skill update";
  }
  if (no_provenance && shareable) return std::nullopt;
  return authorization_required("shared revision contains private provenance");
}

namespace {
std::optional<store::DeviceJwk> read_author_key(const Value& key) {
  auto jwk = read_ec_jwk(key);
  if (!jwk) return std::nullopt;
  const size_t n = jwk->crv == "P-384" ? 48 : 32;
  auto x = store::base64url_decode(jwk->x);
  auto y = store::base64url_decode(jwk->y);
  if (!x || !y || x->size() != n || y->size() != n) return std::nullopt;
  return jwk;
}

// Base64url without padding, nothing but the canonical form accepted.
std::optional<std::vector<uint8_t>> decode_signature(std::string_view text) {
  if (text.empty() || text.find('=') != std::string_view::npos) return std::nullopt;
  auto bytes = store::base64url_decode(text);
  if (!bytes || store::base64url_encode(*bytes) != text) return std::nullopt;
  return std::move(*bytes);
}
}  // namespace

SkillResult<VerifiedAuthor> verify_remote_skill_event(const Value& envelope, const records::Event& event,
                                                      const SharedAuthority& authority, int64_t now) {
  if (!envelope.is_object()) return authorization_required("event author key invalid");
  auto jwk = read_author_key(envelope["author_key"]);
  if (!jwk) return authorization_required("event author key invalid");
  const std::string scheme = jwk->crv == "P-384" ? "ES384" : "ES256";
  if (!(envelope["signature_scheme"] == Value(scheme)))
    return authorization_required("remote event requires an enrolled ES256 or ES384 authority matching its key");

  // The id is the digest of the envelope without its id and signature.
  Value unsigned_copy = envelope;
  unsigned_copy.set("event_id", Value());
  unsigned_copy.set("signature", Value());
  TRY_ASSIGN(digest, domain_digest_json(domain_tag::kEvent, unsigned_copy));
  if (!(envelope["event_id"] == Value(digest))) return authorization_required("event digest mismatch");

  const Value& observed = envelope["observed_at"];
  auto time = observed.is_string() ? base::time::parse_iso8601(observed.as_string())
                                   : base::Result<base::time::TimePoint>(base::Error{"invalid_time", "not a string"});
  if (!time) return authorization_required("invalid event time");
  const int64_t event_time = std::chrono::floor<std::chrono::seconds>(time->time_since_epoch()).count();
  if (event_time > now + kEventFutureSkewSeconds) return authorization_required("event time is in the future");

  const std::string thumbprint = store::jwk_thumbprint(*jwk);
  if (!(envelope["author_device_id"] == Value(thumbprint)))
    return authorization_required("writer key differs from admitted device");

  const Value& signature = envelope["signature"];
  auto sig = signature.is_string() ? decode_signature(signature.as_string()) : std::nullopt;
  if (!sig) return authorization_required("event signature encoding invalid");
  if (!store::verify_jwk_signature(*jwk, std::span(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()),
                                   *sig))
    return authorization_required("event signature failed");

  TRY_ASSIGN(token, json_require_str_field(envelope, "grant"));
  TRY_ASSIGN(grant, verify_skill_grant(token, authority.binding.issuer, authority.keys, thumbprint, event_time));

  const Value& scope = envelope["scope"];
  const bool bound = envelope["author_user_id"] == Value("usr_" + grant.subject) &&
                     scope["kind"] == Value(grant.scope_kind) && scope["id"] == Value(grant.scope_id) &&
                     grant.scope_kind == event.revision.scope_kind && grant.scope_id == event.revision.scope_id &&
                     envelope["grant_id"] == Value(grant.jti) && envelope["acl_epoch"] == Value(grant.acl_epoch);
  if (!bound) return authorization_required("event author, scope or grant binding mismatch");
  if (!grant.allows("read") || !grant.allows("replicate"))
    return authorization_required("peer lacks exact scoped read/replicate grant");
  return VerifiedAuthor{"usr_" + grant.subject, thumbprint, std::move(grant), event_time};
}

}  // namespace brisel::skills
