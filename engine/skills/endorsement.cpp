#include "engine/skills/endorsement.hpp"

#include "engine/store/device_key.hpp"

#include <algorithm>

namespace brisel::skills {

using records::Value;

namespace {
std::optional<store::DeviceJwk> read_assertion_key(const Value& assertion) {
  if (!assertion.is_object() || !assertion["surface"].is_string() || !assertion["nonce"].is_string() ||
      !assertion["signature"].is_string() || assertion["timestamp"].type() != Value::Type::unsigned_integer ||
      !assertion["capabilities"].is_array())
    return std::nullopt;
  for (const auto& c : assertion["capabilities"].as_array())
    if (!c.is_string()) return std::nullopt;
  return read_ec_jwk(assertion["jwk"]);
}

SkillCheck verify_answer_signature(const Value& signed_result, const store::DeviceJwk& key) {
  const SkillError failed = authorization_required("endorsement signature failed");
  const Value& signature = signed_result["signature"];
  if (!signature.is_string() || signature.as_string().find('=') != std::string::npos) return failed;
  auto bytes = store::base64url_decode(signature.as_string());
  if (!bytes || store::base64url_encode(*bytes) != signature.as_string()) return failed;
  auto canonical = encode_canonical_skill_json(signed_result["envelope"]);
  if (!std::holds_alternative<std::string>(canonical)) return failed;
  const auto& text = std::get<std::string>(canonical);
  if (!store::verify_jwk_signature(key, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), *bytes))
    return failed;
  return std::nullopt;
}
}  // namespace

SkillCheck verify_write_endorsement(const WriteEndorsement& endorsement, base::sqlite::Database& db,
                                    const records::Event& event, int64_t now) {
  const Value& envelope = endorsement.signed_result["envelope"];
  auto key = read_assertion_key(envelope["assertion"]);
  if (!key) return authorization_required("endorser assertion invalid");
  if (auto bad = verify_answer_signature(endorsement.signed_result, *key)) return bad;

  auto authority = load_shared_authority(db);
  if (auto* e = std::get_if<SkillError>(&authority)) return *e;
  const auto& auth = std::get<SharedAuthority>(authority);
  auto scope = revision_scope(event.revision);
  if (auto* e = std::get_if<SkillError>(&scope)) return *e;
  const auto& revision_scope_ref = std::get<records::SkillScope>(scope);

  auto token = json_require_str_field(envelope, "grant");
  if (auto* e = std::get_if<SkillError>(&token)) return *e;
  auto grant = verify_skill_grant(std::get<std::string>(token), auth.binding.issuer, auth.keys,
                                  store::jwk_thumbprint(*key), now);
  if (auto* e = std::get_if<SkillError>(&grant)) return *e;
  const auto& g = std::get<SkillGrantClaims>(grant);
  for (std::string_view action : {"read", "replicate", "write"})
    if (!grant_covers(g, scope_kind_name(revision_scope_ref), scope_id(revision_scope_ref), action))
      return authorization_required("endorser lacks current scoped write authority");
  if (auto e = check_shared_authority_valid(g, auth.snapshot, now)) return e;

  auto event_id = json_require_str_field(event.envelope, "event_id");
  if (auto* e = std::get_if<SkillError>(&event_id)) return *e;
  const auto& id = std::get<std::string>(event_id);
  auto digest = revision_digest(event.revision);
  if (auto* e = std::get_if<SkillError>(&digest)) return *e;
  if (scope_text(revision_scope_ref) != scope_text(endorsement.scope))
    return authorization_required("current writer adoption scope differs");

  const Value* result = nullptr;
  const bool batch = envelope.find("event_batch_endorsement") != nullptr;
  if (batch) {
    auto at = std::find(endorsement.event_ids.begin(), endorsement.event_ids.end(), id);
    if (at == endorsement.event_ids.end() ||
        std::count(endorsement.event_ids.begin(), endorsement.event_ids.end(), id) != 1)
      return authorization_required("batch must contain the exact event once");
    const Value& events = envelope["result"]["events"];
    const auto pos = static_cast<size_t>(at - endorsement.event_ids.begin());
    if (events.is_array() && pos < events.as_array().size()) result = &events.as_array()[pos];
  } else {
    result = &envelope["result"];
  }

  const SkillError differs = authorization_required("current writer adoption differs from exact event and revision");
  if (!(envelope["schema_version"] == Value(1))) return differs;
  auto issued = json_object_get_i64(envelope, "issued_at");
  if (auto* e = std::get_if<SkillError>(&issued)) return *e;
  auto until = json_object_get_i64(envelope, "valid_until");
  if (auto* e = std::get_if<SkillError>(&until)) return *e;
  if (!(std::get<int64_t>(issued) <= now && now < std::get<int64_t>(until))) return differs;
  if (!batch) {
    const Value& w = envelope["write_endorsement"];
    if (!(w["event_id"] == Value(id)) || !(w["revision_digest"] == Value(std::get<Digest>(digest).text())))
      return differs;
  }
  if (!result || !result->is_object()) return differs;
  const Value manifest = event.manifest ? records::encode_value(*event.manifest) : Value();
  if (!((*result)["envelope"] == event.envelope) || !((*result)["revision"] == records::encode_value(event.revision)) ||
      !((*result)["manifest"] == manifest))
    return differs;
  return std::nullopt;
}

}  // namespace brisel::skills
