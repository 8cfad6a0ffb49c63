// The checks every sharing operation runs around an exchange with the authority or a
// peer: that the binding it started with is still the one on disk, that the enrolled
// device is the bound one, and that each requested scope has a valid grant of the bound
// user; plus the JSON event that reports a failed enrollment or bind stage.
//
//   auto binding = sharing_state::load_bound_shared_binding(db);
//   if (auto e = sharing_state::State::admit_scopes(b, db, {team_scope})) return *e;
//   ... talk to the peer ...
//   if (auto e = sharing_state::State::check_binding(b, db)) return *e;   // changed meanwhile?
//
// None of these writes to the store.
#pragma once

#include "base/sqlite.hpp"
#include "engine/records/skill_records.hpp"
#include "engine/records/value.hpp"
#include "engine/skills/shared_authority.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel::skills::sharing_state {

// The binding row completed with the local identity's device id.
struct Binding {
  std::string local_user_id;
  std::string issuer;
  std::string surface;
  std::string canonical_user;
  std::string device_jkt;
  std::string device_id;
  friend bool operator==(const Binding&, const Binding&) = default;
};

// IDENTITY_BINDING_CONFLICT without a row; AUTHORIZATION_REQUIRED "bound local identity
// missing" without a local identity, "shared binding differs from retained local
// identity" when the row names another local user.
SkillResult<Binding> load_bound_shared_binding(base::sqlite::Database& db);

class State {
 public:
  // The stored binding must equal `expected` in all six texts, else
  // IDENTITY_BINDING_CONFLICT "shared binding changed during authority or peer request".
  static SkillCheck check_binding(const Binding& expected, base::sqlite::Database& db);
  // The enrolled identity and the authority's profile ({"user":{"user_id":..}}) must be
  // the bound ones, else AUTHORIZATION_REQUIRED "enrolled authority differs from explicit binding".
  static SkillCheck admit_context(const Binding& binding, const EnrolledIdentity& enrolled,
                                  const records::Value& profile);
  // After the binding re-check, every requested scope needs an admitted grant of the
  // bound user and device that is valid now. No scope: the authority is not read.
  static SkillCheck admit_scopes(const Binding& binding, base::sqlite::Database& db,
                                 const std::vector<records::SkillScope>& scopes);
};

// A failed stage as the enrollment code reports it.
struct EnrollFailure {
  std::string code;
  std::string message;
  std::optional<std::string> remedy;
  std::optional<uint16_t> status;  // e.g. the HTTP status of the authority's answer
};

struct EnrollError {
  // {"schema_version":1,"event":"error","stage":..,"code":..,"message":..[,"remedy"][,"status"]}
  static records::Value to_event(const EnrollFailure& failure, std::string_view stage);
};

// Every kind of sharing authority request carries the scope it is about, as `scope`.
template <typename... Requests>
const records::SkillScope& sharing_request_scope(const std::variant<Requests...>& request) {
  return std::visit([](const auto& r) -> const records::SkillScope& { return r.scope; }, request);
}

}  // namespace brisel::skills::sharing_state
