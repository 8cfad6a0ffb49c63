// The verbs that belong to skill sharing (sync, fetch, publish with a named policy,
// refresh and native-snapshot) reach it through this interface, so the request layer
// does not depend on the sharing service. A build without that service answers each of
// them with a clear refusal instead.
#pragma once

#include "engine/records/value.hpp"
#include "engine/store/skill_catalog.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace base::sqlite {
class Database;
}

namespace brisel::skills::api {

struct ContextHandle;

class SharedSkillVerbs {
 public:
  virtual ~SharedSkillVerbs() = default;
  // sync, fetch, refresh and native-snapshot, served before the request entry.
  virtual store::SkillResult<records::Value> serve(std::string_view verb, const records::Value& request,
                                                   const std::optional<std::filesystem::path>& context_file) = 0;
  // publish with a "policy_id" member.
  virtual store::SkillResult<records::Value> publish_with_named_policy(const ContextHandle& context,
                                                                       const records::Value& request) = 0;
};

// PROTOCOL_UNSUPPORTED "skills <verb> needs skill sharing, which this build does not have".
std::unique_ptr<SharedSkillVerbs> unavailable_shared_skill_verbs();

}  // namespace brisel::skills::api
