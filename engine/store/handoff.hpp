// Task handoff: durable decisions about a task, kept across turns and sessions in a
// private database beside the profile database ("<profile>.handoff/store.db"). Each
// topic forms a chain of decisions; "supersede" appends the next link.
//
//   HandoffRequest r; r.action = HandoffAction::record; r.topic = "db"; r.decision = "use WAL";
//   auto result = run_handoff(profile_db, cwd, session, r);
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisel::store {

enum class HandoffAction { read, record, supersede };

struct HandoffRequest {
  HandoffAction action = HandoffAction::read;
  std::optional<std::string> task;
  std::optional<std::string> topic;
  std::string decision;
  std::optional<std::string> next;
  std::optional<std::string> source;
  std::string replaces;
};

struct HandoffDecision {
  std::string id, topic, decision;
  std::optional<std::string> next, source, replaces;
};

struct HandoffResult {
  std::string task;
  std::vector<HandoffDecision> decisions;  // current decisions, in insertion order
};

// Error codes: "INVALID_REQUEST", "CONFLICT" (message alone), "FILESYSTEM" ("path: error"),
// "DATABASE" ("Handoff database error: ...").
base::Result<HandoffResult> run_handoff(const std::filesystem::path& profile_db, const std::filesystem::path& cwd,
                                        std::string_view session, const HandoffRequest& request);

}  // namespace brisel::store
