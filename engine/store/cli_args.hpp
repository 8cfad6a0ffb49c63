// The argument records of brisel's `recall`, `remember`, `memory`, `import`, `session`,
// `note`, `identity`, `project`, `learning profile`, `daemon` and `team` verbs: each sub-verb and option
// is a row of data (name, value name, type, default, help); parsing the words after the
// verb gives the typed record. The brisel executable mounts these under its verb table.
//
//   auto action = parse_memory_args({"list", "--target", "user"});
//   if (auto* list = std::get_if<memory_action::List>(&*action)) use(list->limit);
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel::store {

namespace memory_action {
struct List {
  std::string target;
  int64_t after_id = 0;
  uint64_t limit = 1000;
};
struct Batch {
  std::string file;
};
struct ApplyOps {
  std::string file;
};
struct ReplicationFloor {
  std::string scope;
  std::optional<int64_t> cursor;
};
struct Update {
  std::string target;
  std::optional<std::string> old;
  std::optional<int64_t> id;
  std::string new_text;  // --new
};
struct Remove {
  std::string target;
  std::optional<std::string> text;
  std::optional<int64_t> id;
};
struct Ground {
  std::optional<std::string> cwd, repo, user, task;
  uint64_t budget = 4000;
  bool local_only = false;
  std::optional<std::string> addr;
};
struct Index {
  std::optional<std::string> bucket;
};
struct Calibrate {
  uint64_t samples = 120;
  bool local_only = false;
};
struct Dream {
  std::optional<std::string> bucket;
  bool dry_run = false;
  bool local_only = false;
};
}  // namespace memory_action

using MemoryAction =
    std::variant<memory_action::List, memory_action::Batch, memory_action::ApplyOps, memory_action::ReplicationFloor,
                 memory_action::Update, memory_action::Remove, memory_action::Ground, memory_action::Index,
                 memory_action::Calibrate, memory_action::Dream>;

struct ImportArgs {
  std::optional<std::string> from_ostrel;
  std::optional<std::string> from_projects;
  bool verbose = false;
};

namespace session_action {
struct Peer {  // register, list, send, pending, receipt: the request is JSON on stdin
  std::string verb;
  std::optional<std::string> addr;
};
struct Index {
  std::string file;
  std::optional<std::string> project;
};
struct Search {
  std::string query;
  std::optional<std::string> project, role;
  uint64_t limit = 10;
  uint64_t snippet_chars = 1200;
};
}  // namespace session_action
using SessionAction = std::variant<session_action::Peer, session_action::Index, session_action::Search>;

namespace identity_action {
struct Init {
  bool local = false;
  std::optional<std::string> display_name;
};
struct Name {
  std::optional<std::string> user_name, device_name;  // "" clears a name
};
struct Show {
  bool shared = false;
};
}  // namespace identity_action
using IdentityAction = std::variant<identity_action::Init, identity_action::Name, identity_action::Show>;

namespace project_action {
struct Init {
  std::optional<std::string> owner_user, owner_team, cwd, display_name;
};
struct Bind {
  std::string project_id;
  std::optional<std::string> cwd;
};
struct List {};
}  // namespace project_action
using ProjectAction = std::variant<project_action::Init, project_action::Bind, project_action::List>;

namespace profile_action {
struct Init {
  bool enabled = false;
};
struct Set {
  bool enabled = false;
};
struct Target {
  std::string context_file;
  std::string scope;  // "personal" or "project"
};
}  // namespace profile_action
using LearningProfileAction = std::variant<profile_action::Init, profile_action::Set, profile_action::Target>;

struct RecallArgs {
  std::optional<std::string> uri;
  std::optional<std::string> query;
  bool block = false;
  bool raw = false;
  bool count = false;
  uint64_t max_chars = 8000;
  std::optional<std::string> target, user, project, category;
  uint64_t limit = 20;
};

struct RememberArgs {
  std::string uri;
  std::string content;
  std::vector<std::string> tags;  // in command-line order
};

namespace note_action {
struct List {
  std::optional<std::string> category;
};
struct Read {
  std::string category, slug;
  bool raw = false;
};
struct Create {
  std::string category, slug, title, content;
};
}  // namespace note_action
using NoteAction = std::variant<note_action::List, note_action::Read, note_action::Create>;

struct DaemonArgs {
  std::string bind = "127.0.0.1:4040";
  uint64_t interval = 30;
  std::optional<std::string> peer;
  bool health = false;
  bool local_memory_only = false;
  bool sandboxed_mesh = false;
  std::optional<std::string> team_scope;  // --team-scope, else BRISEL_TEAM_SCOPE
};

namespace skill_action {
struct List {};
struct Show {
  std::string name;
};
struct Add {
  std::string name, description;
  std::string scope = "global";
  std::string project, when_to_use;
  std::vector<std::string> capabilities, steps, pitfalls, verification;  // command-line order
};
struct Delete {
  std::string name;
};
struct Audit {
  std::string name;
};
}  // namespace skill_action
using SkillAction =
    std::variant<skill_action::List, skill_action::Show, skill_action::Add, skill_action::Delete, skill_action::Audit>;

struct HandoffArgs {
  std::string cwd;      // taken unchanged; the handler makes it canonical
  std::string session;  // the client session's id
};

namespace team_action {
struct Send {
  std::optional<std::string> scope;  // --scope, else BRISEL_TEAM_SCOPE
  std::string channel, message;
};
struct Read {
  std::optional<std::string> scope;
  std::string channel;
  uint64_t limit = 20;
};
}  // namespace team_action
using TeamAction = std::variant<team_action::Send, team_action::Read>;

// Errors have code "USAGE" and the parser's text, e.g. "the following required argument
// was not provided: target" or "a subcommand is required but one was not provided".
base::Result<MemoryAction> parse_memory_args(const std::vector<std::string>& words);
base::Result<ImportArgs> parse_import_args(const std::vector<std::string>& words);
base::Result<SessionAction> parse_session_args(const std::vector<std::string>& words);
base::Result<IdentityAction> parse_identity_args(const std::vector<std::string>& words);
base::Result<ProjectAction> parse_project_args(const std::vector<std::string>& words);
base::Result<RecallArgs> parse_recall_args(const std::vector<std::string>& words);
base::Result<RememberArgs> parse_remember_args(const std::vector<std::string>& words);
base::Result<NoteAction> parse_note_args(const std::vector<std::string>& words);
base::Result<DaemonArgs> parse_daemon_args(const std::vector<std::string>& words);
base::Result<TeamAction> parse_team_args(const std::vector<std::string>& words);
base::Result<SkillAction> parse_skill_args(const std::vector<std::string>& words);
// --request-json accepts "-" only: the request is read from standard input.
base::Result<HandoffArgs> parse_handoff_args(const std::vector<std::string>& words);
// The sub-verbs of `learning profile`.
base::Result<LearningProfileAction> parse_learning_profile_args(const std::vector<std::string>& words);
// Help of `memory` (its sub-verbs) or of one sub-verb (its options; hidden aliases left out).
std::string memory_help(std::string_view sub_verb = {});
// The same for "recall", "remember", "import", "session", "note", "identity", "project",
// "learning profile", "daemon" and "team"; empty
// for a verb or sub-verb that does not exist.
std::string verb_help(std::string_view verb, std::string_view sub_verb = {});

}  // namespace brisel::store
