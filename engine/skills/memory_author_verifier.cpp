#include "engine/skills/memory_author_verifier.hpp"

#include "engine/records/codec.hpp"
#include "engine/skills/check_helpers.hpp"
#include "engine/skills/event_authority.hpp"
#include "engine/skills/grant_token.hpp"
#include "engine/store/device_key.hpp"

namespace brisel::skills {

namespace {

std::string display(const SkillError& e) {
  return std::string(store::skill_error_code_name(e.code)) + ": " + e.message;
}

// The "kid" of a compact token's header, when it names one.
std::optional<std::string> header_kid(std::string_view token) {
  const size_t dot = token.find('.');
  auto header = decode_jwt_base64url(token.substr(0, dot));
  if (!std::holds_alternative<std::string>(header)) return std::nullopt;
  auto value = records::decode_text<records::Value>(std::get<std::string>(header));
  if (!value || !value->is_object()) return std::nullopt;
  const records::Value& kid = (*value)["kid"];
  if (!kid.is_string() || kid.as_string().empty()) return std::nullopt;
  return kid.as_string();
}

}  // namespace

std::variant<store::VerifiedAuthor, std::string> SharedAuthorityVerifier::verify(std::string_view scope,
                                                                                 const records::EventRecord& event,
                                                                                 int64_t now_seconds) {
  if (!event.author) return std::string("memory event has no verifiable author");
  const records::EventAuthor& author = *event.author;
  const std::string alg = author.key.crv == "P-384" ? "ES384" : author.key.crv == "P-256" ? "ES256" : "";
  if (alg.empty() || author.scheme != alg) return std::string("memory event author scheme differs from its key");

  // A grant signed under a key the authority does not list cannot be checked: refused,
  // never taken as an unattributed change.
  if (auto kid = header_kid(author.grant)) {
    bool listed = false;
    if (keys_.is_array())
      for (const auto& key : keys_.as_array())
        listed = listed || (key.is_object() && key["kid"].is_string() && key["kid"].as_string() == *kid);
    if (!listed) return std::string("memory event author grant names a key the authority does not list");
  }

  const store::DeviceJwk jwk{author.key.kty, author.key.crv, author.key.x, author.key.y};
  const std::string thumbprint = store::jwk_thumbprint(jwk);
  const int64_t event_seconds = event.timestamp / 1'000'000;
  if (event_seconds > now_seconds + store::kMaxAuthorLeadSeconds) return std::string("memory event is dated in the future");
  auto grant = verify_skill_grant(author.grant, issuer_, keys_, thumbprint, event_seconds);
  if (auto* e = std::get_if<SkillError>(&grant)) return "memory event author grant refused: " + display(*e);
  const SkillGrantClaims& g = std::get<SkillGrantClaims>(grant);
  const size_t colon = scope.find(':');
  const bool same_scope = colon != std::string_view::npos && g.scope_kind == scope.substr(0, colon) &&
                          g.scope_id == scope.substr(colon + 1);
  if (!same_scope || !(g.allows("replicate") || g.allows("publish")))
    return std::string("memory event author has no replicate or publish grant for this team");

  if (author.signature.find('=') != std::string::npos) return std::string("memory event signature encoding invalid");
  auto signature = store::base64url_decode(author.signature);
  if (!signature) return std::string("memory event signature encoding invalid");
  const std::string input = memory_event_signing_input(scope, event.event_id);
  const std::span<const uint8_t> message(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  if (!store::verify_jwk_signature(jwk, message, *signature)) return std::string("memory event author signature failed");
  return store::VerifiedAuthor{"usr_" + g.subject, thumbprint};
}

SkillResult<std::unique_ptr<SharedAuthorityVerifier>> open_memory_author_verifier(base::sqlite::Database& db) {
  auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM skill_shared_binding)");
  if (!st) return database_error(st.error().message);
  auto row = st->step();
  if (!row) return database_error(row.error().message);
  if (!*row || st->column_int64(0) == 0) return std::unique_ptr<SharedAuthorityVerifier>{};
  auto authority = load_shared_authority(db);
  if (auto* e = std::get_if<SkillError>(&authority))
    return skill_error(e->code, "memory event authors cannot be checked: " + display(*e));
  auto& a = std::get<SharedAuthority>(authority);
  return std::make_unique<SharedAuthorityVerifier>(a.binding.issuer, std::move(a.keys));
}

}  // namespace brisel::skills
