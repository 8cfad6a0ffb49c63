#include "engine/skills/event_authority.hpp"

#include "engine/records/value.hpp"
#include "engine/skills/enrolled_authority.hpp"
#include "engine/skills/shared_authority.hpp"
#include "engine/skills/skill_scope.hpp"

namespace brisel::skills {

namespace {

template <typename T>
const SkillError* failed(const SkillResult<T>& r) {
  return std::get_if<SkillError>(&r);
}

base::Error unsigned_because(const SkillError& e) {
  return base::Error{"MESSAGE", std::string(store::skill_error_code_name(e.code)) + ": " + e.message};
}

std::string json_quoted(std::string_view text) { return records::to_text(records::Value(text)); }

// The author record with its members in their fixed order: key, scheme, grant, signature.
std::string author_json(const store::DeviceSigningKey& key, std::string_view grant, std::string_view signature) {
  const auto& jwk = key.jwk();
  return R"({"key":{"kty":)" + json_quoted(jwk.kty) + R"(,"crv":)" + json_quoted(jwk.crv) + R"(,"x":)" + json_quoted(jwk.x) +
         R"(,"y":)" + json_quoted(jwk.y) + R"(},"scheme":)" + json_quoted(key.scheme()) + R"(,"grant":)" + json_quoted(grant) +
         R"(,"signature":)" + json_quoted(signature) + "}";
}

}  // namespace

std::string memory_event_signing_input(std::string_view scope, std::string_view event_id) {
  std::string input = "brisel-memory-event-v1";
  input.push_back('\0');
  input += scope;
  input.push_back('\0');
  input += event_id;
  return input;
}

base::Result<std::vector<store::EventAuthor>> DeviceEventAuthority::authors(store::BriselStore& store,
                                                                            std::string_view event_id,
                                                                            int64_t event_seconds,
                                                                            const std::vector<std::string>& scopes) {
  auto enrolled = load_enrolled_authority(dir_);
  if (auto* e = failed(enrolled)) return unsigned_because(*e);
  const auto& device = std::get<EnrolledAuthority>(enrolled);
  auto& db = store.db();
  auto binding = load_shared_binding(db);
  if (auto* e = failed(binding)) return unsigned_because(*e);
  // The binding belongs to another device key: this device has nothing to sign with.
  if (device.device_jkt != std::get<SharedBinding>(binding).device_jkt) return std::vector<store::EventAuthor>{};
  auto authority = load_shared_authority(db, std::move(std::get<SharedBinding>(binding)));
  if (auto* e = failed(authority)) return unsigned_because(*e);
  const auto& a = std::get<SharedAuthority>(authority);
  const auto& b = a.binding;

  std::vector<store::EventAuthor> out;
  for (const auto& text : scopes) {
    // A scope this device may not sign for is left unsigned without a word.
    auto scope = parse_skill_scope(text);
    if (failed(scope)) continue;
    const auto& s = std::get<records::SkillScope>(scope);
    auto token = load_scope_grant_token(db, s);
    if (failed(token)) continue;
    const std::string& grant_text = std::get<std::string>(token);
    auto grant = verify_skill_grant(grant_text, b.issuer, a.keys, b.device_jkt, event_seconds);
    if (failed(grant)) continue;
    const auto& g = std::get<SkillGrantClaims>(grant);
    if (g.subject != b.canonical_user || g.scope_kind != scope_kind_name(s) || g.scope_id != scope_id(s) ||
        !(g.allows("replicate") || g.allows("publish")))
      continue;
    const std::string input = memory_event_signing_input(text, event_id);
    auto signature =
        device.key.sign_b64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    if (!signature) return base::Error{"MESSAGE", "device key signing failed: " + signature.error().message};
    out.push_back({text, author_json(device.key, grant_text, *signature), "usr_" + g.subject, b.device_jkt});
  }
  return out;
}

void install_event_authority(store::BriselStore& store, const std::optional<std::filesystem::path>& quenchet_dir) {
  store.set_event_authority(std::make_shared<DeviceEventAuthority>(quenchet_dir ? *quenchet_dir : resolve_quenchet_dir()));
}

}  // namespace brisel::skills
