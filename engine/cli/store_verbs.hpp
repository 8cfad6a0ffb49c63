// The store verbs that read and write memories, notes and team channels directly:
// `recall`, `remember`, `note` and `team read`. Each prints its own result and returns
// the failure for the dispatcher to print after "Error: ".
//
//   auto args = store::parse_recall_args({"brisel://project/velinto", "--block"});
//   if (auto r = handle_recall(*args, store, /*json=*/false); !r) fail(r.error());
#pragma once

#include "base/result.hpp"
#include "engine/store/cli_args.hpp"
#include "engine/store/store.hpp"

#include <string>

namespace brisel::cli {

// BRISEL_DEVICE when set (even empty), else USER, else "local-surface": the origin every
// write from the command line records.
std::string local_device_name();

base::Result<void> handle_recall(const store::RecallArgs& args, store::BriselStore& s, bool json);
base::Result<void> handle_remember(const store::RememberArgs& args, store::BriselStore& s, bool json);
base::Result<void> handle_note(const store::NoteAction& action, store::BriselStore& s, bool json);
// `handoff`: one request {"action": "read"|"record"|"supersede", "task", "topic", "decision",
// "next", "source", "replaces"} on standard input, applied to the decisions kept beside the
// --db profile database; prints {"task", "decisions": [...]}.
base::Result<void> handle_handoff(const store::HandoffArgs& args, const std::optional<std::string>& db);
// `skill list|show|add|delete|audit` over the legacy skill rows. `audit` never claims a
// skill is secretless without the secret scan, which this build does not have yet.
base::Result<void> handle_skill(const store::SkillAction& action, store::BriselStore& s, bool json);
base::Result<void> handle_team_read(const store::team_action::Read& args, store::BriselStore& s, bool json);

}  // namespace brisel::cli
