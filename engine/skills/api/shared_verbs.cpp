#include "engine/skills/api/shared_verbs.hpp"

#include <string>

namespace brisel::skills::api {

namespace {

store::SkillError not_here(std::string_view verb) {
  return store::SkillError::make(store::SkillErrorCode::PROTOCOL_UNSUPPORTED,
                                 "skills " + std::string(verb) + " needs skill sharing, which this build does not have");
}

class Unavailable final : public SharedSkillVerbs {
 public:
  store::SkillResult<records::Value> serve(std::string_view verb, const records::Value&,
                                           const std::optional<std::filesystem::path>&) override {
    return not_here(verb);
  }
  store::SkillResult<records::Value> publish_with_named_policy(const ContextHandle&, const records::Value&) override {
    return not_here("publish");
  }
};

}  // namespace

std::unique_ptr<SharedSkillVerbs> unavailable_shared_skill_verbs() { return std::make_unique<Unavailable>(); }

}  // namespace brisel::skills::api
