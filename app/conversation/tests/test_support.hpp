// Shared helpers of the projection tests: a projection for the scripted test surface and
// a runner that feeds a script through `consume`.
#pragma once

#include <string>
#include <vector>

#include "app/conversation/projection.hpp"
#include "app/conversation/tests/feed_script.hpp"
#include "json/json.hpp"

namespace velinto::conversation::testing {

inline ConversationProjection newProjection() {
  return ConversationProjection({kWorkspace, kSurface, kProtocol}, std::string("/tmp"));
}

inline std::vector<Outcome> run(ConversationProjection& p, std::string_view script) {
  std::vector<Outcome> outcomes;
  for (const auto& frame : feedFromScript(script)) outcomes.push_back(p.consume(frame));
  return outcomes;
}

// A projection that has said hello and received an empty snapshot: live and connected.
inline ConversationProjection liveProjection() {
  auto p = newProjection();
  run(p, "hello\nsnapshot_begin\nsnapshot_end");
  return p;
}

inline kc::Json parsed(std::string_view text) {
  kc::Json v;
  std::string err;
  kc::parse_json(text, v, err);
  return v;
}

inline std::vector<std::string> rowIds(const std::vector<ConversationItem>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

}  // namespace velinto::conversation::testing
