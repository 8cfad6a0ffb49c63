#include "engine/store/cli_args.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <span>

namespace brisel::store {

namespace {

// `repeated` options may be given many times; their values are kept in order.
enum class Kind { text, count, signed_int, flag, repeated };

struct OptionSpec {
  std::string_view field;
  std::string_view long_name;  // empty for a positional
  std::string_view value_name;
  Kind kind;
  bool required;
  std::string_view default_value;  // empty: none
  std::string_view hidden_alias;
  std::string_view help;
  std::string_view short_name = {};  // e.g. "-l"
  std::string_view allowed = {};     // "a|b": the only values accepted
};

struct VerbSpec {
  std::string_view name;
  std::string_view help;
  std::span<const OptionSpec> options;
};

constexpr OptionSpec kList[] = {{"target", "--target", "TARGET", Kind::text, true, "", "", ""},
                                {"after_id", "--after-id", "AFTER_ID", Kind::signed_int, false, "0", "", ""},
                                {"limit", "--limit", "LIMIT", Kind::count, false, "1000", "", ""}};
constexpr OptionSpec kBatch[] = {{"file", "--file", "FILE", Kind::text, true, "", "", ""}};
constexpr OptionSpec kApplyOps[] = {{"file", "", "FILE", Kind::text, true, "", "", ""}};
constexpr OptionSpec kReplicationFloor[] = {{"scope", "--scope", "SCOPE", Kind::text, true, "", "", ""},
                                            {"cursor", "--cursor", "CURSOR", Kind::signed_int, false, "", "", ""}};
constexpr OptionSpec kUpdate[] = {
    {"target", "--target", "TARGET", Kind::text, true, "", "--uri", "Exact memory URI or scope"},
    {"old", "--old", "OLD", Kind::text, false, "", "", "Old substring to match and replace"},
    {"id", "--id", "ID", Kind::signed_int, false, "", "", "Exact numeric memory row ID to replace"},
    {"new", "--new", "NEW", Kind::text, true, "", "", "New replacement content"}};
constexpr OptionSpec kRemove[] = {
    {"target", "--target", "TARGET", Kind::text, true, "", "--uri", "Exact memory URI or scope"},
    {"text", "--text", "TEXT", Kind::text, false, "", "", "Substring identifying entry to remove"},
    {"id", "--id", "ID", Kind::signed_int, false, "", "", "Exact numeric memory row ID to remove"}};
constexpr OptionSpec kGround[] = {
    {"cwd", "--cwd", "CWD", Kind::text, false, "", "", "Working directory for Git worktree repository resolution"},
    {"repo", "--repo", "REPO", Kind::text, false, "", "", "Explicit repository slug override"},
    {"user", "--user", "USER", Kind::text, false, "", "", "User ID override"},
    {"task", "--task", "TASK", Kind::text, false, "", "", "Active task prompt, goal, or todo hint"},
    {"budget", "--budget", "BUDGET", Kind::count, false, "4000", "", "Character budget for prompt section"},
    {"local_only", "--local-only", "", Kind::flag, false, "", "", "Forbid remote cloud calls"},
    {"addr", "--addr", "ADDR", Kind::text, false, "", "",
     "Briseld loopback address (default BRISEL_BIND or 127.0.0.1:4040)"}};
constexpr OptionSpec kIndex[] = {{"bucket", "--bucket", "BUCKET", Kind::text, false, "", "",
                                  "Optional bucket filter (e.g. project/pi-kestrum, user/ovantri, global)"}};
constexpr OptionSpec kCalibrate[] = {
    {"samples", "--samples", "SAMPLES", Kind::count, false, "120", "", "Target pair sample count across cosine bands"},
    {"local_only", "--local-only", "", Kind::flag, false, "", "", "Use only local Primovane models"}};
constexpr OptionSpec kDream[] = {
    {"bucket", "--bucket", "BUCKET", Kind::text, false, "", "", "Optional bucket filter (default: all buckets)"},
    {"dry_run", "--dry-run", "", Kind::flag, false, "", "", "Preview operations and metrics without mutating SQLite"},
    {"local_only", "--local-only", "", Kind::flag, false, "", "", "Forbid remote cloud calls"}};
constexpr OptionSpec kImport[] = {
    {"from_ostrel", "--from-ostrel", "FROM_OSTREL", Kind::text, false, "", "", "Path to pi-ostrel-memory directory"},
    {"from_projects", "--from-projects", "FROM_PROJECTS", Kind::text, false, "", "", "Path to projects-memory directory"},
    {"verbose", "--verbose", "", Kind::flag, false, "", "", "Verbose output"}};

constexpr OptionSpec kRecall[] = {
    {"uri", "", "URI", Kind::text, false, "", "",
     "Target brisel:// URI (e.g. brisel://project/brisel, brisel://user/ovantri)"},
    {"query", "--query", "QUERY", Kind::text, false, "", "", "Substring query to search across all memory stores", "-q"},
    {"block", "--block", "", Kind::flag, false, "", "",
     "Assemble and emit a scoped markdown context block ready for prompt injection"},
    {"raw", "--raw", "", Kind::flag, false, "", "", "Output raw content without headings or formatting"},
    {"count", "--count", "", Kind::flag, false, "", "", "Only output total count of items in the scope"},
    {"max_chars", "--max-chars", "MAX_CHARS", Kind::count, false, "8000", "", "Maximum character budget for block output"},
    {"target", "--target", "TARGET", Kind::text, false, "", "", "Memory target filter"},
    {"user", "--user", "USER", Kind::text, false, "", "", "User filter"},
    {"project", "--project", "PROJECT", Kind::text, false, "", "", "Project filter"},
    {"category", "--category", "CATEGORY", Kind::text, false, "", "", "Category filter"},
    {"limit", "--limit", "LIMIT", Kind::count, false, "20", "", "Maximum items to return", "-l"}};
constexpr OptionSpec kRemember[] = {
    {"uri", "", "URI", Kind::text, true, "", "", "Target brisel:// URI (e.g. brisel://project/kestrum)"},
    {"content", "", "CONTENT", Kind::text, true, "", "", "Memory content or fact"},
    {"tag", "--tag", "TAG", Kind::repeated, false, "", "", "Tags for categorization (repeatable)", "-t"}};
constexpr OptionSpec kNoteList[] = {{"category", "--category", "CATEGORY", Kind::text, false, "", "", "Filter by category", "-c"}};
constexpr OptionSpec kNoteRead[] = {
    {"category", "", "CATEGORY", Kind::text, true, "", "", "Category"},
    {"slug", "", "SLUG", Kind::text, true, "", "", "Slug"},
    {"raw", "--raw", "", Kind::flag, false, "", "", "Output raw markdown content without frontmatter", "-r"}};
constexpr OptionSpec kNoteCreate[] = {
    {"category", "", "CATEGORY", Kind::text, true, "", "", "Category"},
    {"slug", "", "SLUG", Kind::text, true, "", "", "Slug"},
    {"title", "--title", "TITLE", Kind::text, true, "", "", "Title of the note", "-t"},
    {"content", "--content", "CONTENT", Kind::text, true, "", "", "Markdown content", "-c"}};
constexpr VerbSpec kNoteVerbs[] = {
    {"list", "List vault notes, optionally filtered by category", kNoteList},
    {"read", "Read a vault note by category and slug", kNoteRead},
    {"create", "Create or update a vault note", kNoteCreate},
};
constexpr OptionSpec kDaemon[] = {
    {"bind", "--bind", "BIND", Kind::text, false, "127.0.0.1:4040", "", "Listen address for P2P sync", "-b"},
    {"interval", "--interval", "INTERVAL", Kind::count, false, "30", "", "Mesh sync interval in seconds", "-i"},
    {"peer", "--peer", "PEER", Kind::text, false, "", "",
     "For debugging: one extra mesh peer to keep connected (node id or node ticket); team peers come from the "
     "Quenchet provider directory",
     "-p"},
    {"health", "--health", "", Kind::flag, false, "", "", "Probe daemon health and exit"},
    {"local_memory_only", "--local-memory-only", "", Kind::flag, false, "", "",
     "Serve only local memory and loopback IPC; do not start mesh, board or background maintenance"},
    {"sandboxed_mesh", "--sandboxed-mesh", "", Kind::flag, false, "", "",
     "Run the explicit mesh peer and local IPC without board or background maintenance"},
    {"team_scope", "--team-scope", "TEAM_SCOPE", Kind::text, false, "", "",
     "Team scope of local messages that name none (kestrum or team_<organization uuid>) [env: BRISEL_TEAM_SCOPE]"}};
constexpr OptionSpec kTeamSend[] = {
    {"scope", "--scope", "SCOPE", Kind::text, false, "", "",
     "Team scope: kestrum or team_<organization uuid> (default: BRISEL_TEAM_SCOPE, briseld --team-scope, else the "
     "only team scope of the shared identity)"},
    {"channel", "", "CHANNEL", Kind::text, true, "", "", "Channel name (e.g. general, alerts)"},
    {"message", "", "MESSAGE", Kind::text, true, "", "", "Message text to broadcast to the team"}};
constexpr OptionSpec kTeamRead[] = {
    {"scope", "--scope", "SCOPE", Kind::text, false, "", "",
     "Team scope: kestrum or team_<organization uuid> (default: BRISEL_TEAM_SCOPE, else the only team scope of the "
     "shared identity)"},
    {"channel", "", "CHANNEL", Kind::text, true, "", "", "Channel name"},
    {"limit", "--limit", "LIMIT", Kind::count, false, "20", "", "Number of messages to display", "-l"}};
constexpr OptionSpec kSkillName[] = {{"name", "", "NAME", Kind::text, true, "", "", "Skill name"}};
constexpr OptionSpec kSkillAdd[] = {
    {"name", "", "NAME", Kind::text, true, "", "", "Skill name"},
    {"description", "--description", "DESCRIPTION", Kind::text, true, "", "", "Description of when to use the skill"},
    {"scope", "--scope", "SCOPE", Kind::text, false, "global", "", "Scope: global or project"},
    {"project", "--project", "PROJECT", Kind::text, false, "", "", "Project name if scope=project"},
    {"when_to_use", "--when-to-use", "WHEN_TO_USE", Kind::text, false, "", "", "Trigger conditions: when to use"},
    {"capabilities", "--cap", "CAPABILITIES", Kind::repeated, false, "", "", "Required Quenchet capability (repeatable)", "-c"},
    {"steps", "--step", "STEPS", Kind::repeated, false, "", "", "Procedure step (repeatable)", "-s"},
    {"pitfalls", "--pitfall", "PITFALLS", Kind::repeated, false, "", "", "Pitfall warning (repeatable)"},
    {"verification", "--verification", "VERIFICATION", Kind::repeated, false, "", "", "Verification check (repeatable)"}};
constexpr VerbSpec kSkillVerbs[] = {
    {"list", "List all registered procedural skills", {}},
    {"show", "Show details of a specific skill", kSkillName},
    {"add", "Add or update a skill", kSkillAdd},
    {"delete", "Delete a skill by name", kSkillName},
    {"audit", "Audit a skill to verify it contains no embedded secrets", kSkillName},
};
constexpr OptionSpec kHandoff[] = {
    {"cwd", "--cwd", "CWD", Kind::text, true, "", "", "Working directory (resolved to its canonical path)"},
    {"session", "--session", "SESSION", Kind::text, true, "", "", "Actual client session ID"},
    {"request_json", "--request-json", "REQUEST_JSON", Kind::text, true, "", "", "Read the JSON request from stdin (-)",
     "", "-"}};
constexpr VerbSpec kTeamVerbs[] = {
    {"send", "Send a message to a team channel", kTeamSend},
    {"read", "Read recent messages from a team channel", kTeamRead},
};

constexpr VerbSpec kMemoryVerbs[] = {
    {"list", "List memories with IDs and exact URIs as JSON", kList},
    {"batch", "Atomically replace/remove memories by exact URI and ID from JSON", kBatch},
    {"apply-ops", "Apply normalized consolidation keep/merge/update/delete operations atomically", kApplyOps},
    {"replication-floor", "Inspect or explicitly set a team's replication cursor floor", kReplicationFloor},
    {"update", "Replace memory entry by exact ID or unique substring", kUpdate},
    {"remove", "Remove memory entry by exact ID or unique substring", kRemove},
    {"ground", "Assemble partitioned, task-conditioned prompt grounding", kGround},
    {"index", "Sync content-addressed f16 embeddings, topics, and skill vectors", kIndex},
    {"calibrate", "Calibrate Dream cosine similarity cutoffs on live store pairs", kCalibrate},
    {"dream", "Run calibrated Dream consolidation across one bucket or all buckets", kDream},
};

constexpr OptionSpec kPeer[] = {{"addr", "--addr", "ADDR", Kind::text, false, "", "",
                                "Briseld loopback address (default BRISEL_BIND or 127.0.0.1:4040)"}};
constexpr OptionSpec kSessionIndex[] = {
    {"file", "", "FILE", Kind::text, true, "", "", "Path to session JSONL file"},
    {"project", "--project", "PROJECT", Kind::text, false, "", "", "Associated project name"}};
constexpr OptionSpec kSessionSearch[] = {
    {"query", "", "QUERY", Kind::text, true, "", "", "Search query"},
    {"project", "--project", "PROJECT", Kind::text, false, "", "", "Filter by project"},
    {"role", "--role", "ROLE", Kind::text, false, "", "", "Filter by role ('user' | 'assistant')"},
    {"limit", "--limit", "LIMIT", Kind::count, false, "10", "", "Maximum results", "-l"},
    {"snippet_chars", "--snippet-chars", "SNIPPET_CHARS", Kind::count, false, "1200", "", "Snippet character length"}};
constexpr VerbSpec kSessionVerbs[] = {
    {"register", "Register a local Pi session directory entry from stdin JSON", kPeer},
    {"list", "Query authenticated remote session directories on demand", kPeer},
    {"send", "Queue a targeted peer session message from stdin JSON", kPeer},
    {"pending", "Read paginated custody for one exact local session", kPeer},
    {"receipt", "Record or read a non-waking source-scoped receipt", kPeer},
    {"index", "Index a session JSONL file into Brisel", kSessionIndex},
    {"search", "Search across indexed conversation sessions", kSessionSearch},
};
constexpr OptionSpec kIdentityInit[] = {
    {"local", "--local", "", Kind::flag, false, "", "", "Create a local identity"},
    {"display_name", "--display-name", "DISPLAY_NAME", Kind::text, false, "", "", "Human-readable display name"}};
constexpr OptionSpec kIdentityName[] = {{"user_name", "", "USER_NAME", Kind::text, false, "", "", ""},
                                        {"device_name", "--device", "DEVICE_NAME", Kind::text, false, "", "", ""}};
constexpr OptionSpec kIdentityShow[] = {
    {"shared", "--shared", "", Kind::flag, false, "", "", "Read your shared names from Quenchet instead of the local identity"}};
constexpr VerbSpec kIdentityVerbs[] = {
    {"init", "Initialize the local-only user identity", kIdentityInit},
    {"name", "Set optional shared display names; an empty value clears a name", kIdentityName},
    {"show", "Show the current identity", kIdentityShow},
};
constexpr OptionSpec kProjectInit[] = {
    {"owner_user", "--owner-user", "OWNER_USER", Kind::text, false, "", "", "Owning user id"},
    {"owner_team", "--owner-team", "OWNER_TEAM", Kind::text, false, "", "", "Owning team id (requires verified team authority)"},
    {"cwd", "--cwd", "CWD", Kind::text, false, "", "", "Worktree path"},
    {"display_name", "--display-name", "DISPLAY_NAME", Kind::text, false, "", "", "Display name"}};
constexpr OptionSpec kProjectBind[] = {
    {"project_id", "--project-id", "PROJECT_ID", Kind::text, true, "", "", "Existing project id"},
    {"cwd", "--cwd", "CWD", Kind::text, false, "", "", "Worktree path"}};
constexpr VerbSpec kProjectVerbs[] = {
    {"init", "Create a project and bind it to a worktree", kProjectInit},
    {"bind", "Bind a worktree to an existing project id", kProjectBind},
    {"list", "List registered projects", {}},
};
constexpr OptionSpec kProfileInit[] = {{"enabled", "--enabled", "ENABLED", Kind::text, false, "false", "", "", "", "true|false"}};
constexpr OptionSpec kProfileSet[] = {{"enabled", "--enabled", "ENABLED", Kind::text, true, "", "", "", "", "true|false"}};
constexpr OptionSpec kProfileTarget[] = {
    {"context_file", "--context-file", "CONTEXT_FILE", Kind::text, true, "", "", ""},
    {"scope", "--scope", "SCOPE", Kind::text, true, "", "", "", "", "personal|project"}};
constexpr VerbSpec kProfileVerbs[] = {{"init", "", kProfileInit}, {"set", "", kProfileSet}, {"target", "", kProfileTarget}};

base::Error usage(std::string message) { return base::Error{"USAGE", std::move(message)}; }

std::string shown(const OptionSpec& o) {
  if (o.long_name.empty()) return "<" + std::string(o.value_name) + ">";
  if (o.kind == Kind::flag) return std::string(o.long_name);
  return std::string(o.long_name) + " <" + std::string(o.value_name) + ">";
}

bool valid_number(std::string_view v, Kind kind) {
  if (!v.empty() && (v[0] == '+' || (kind == Kind::signed_int && v[0] == '-'))) v.remove_prefix(1);
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

bool allowed_value(std::string_view allowed, std::string_view value) {
  while (true) {
    size_t bar = allowed.find('|');
    if (allowed.substr(0, bar) == value) return true;
    if (bar == std::string_view::npos) return false;
    allowed.remove_prefix(bar + 1);
  }
}

// Matches: field -> value text ("true" for a flag).
using Matches = std::map<std::string, std::string, std::less<>>;

// Repeated values are joined by NUL, which no command-line word can hold.
constexpr char kListSeparator = '\0';

base::Result<Matches> parse_options(std::span<const OptionSpec> options, std::span<const std::string> words) {
  Matches m;
  std::map<std::string, size_t> repeats;
  size_t positional = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    if (word.size() > 1 && word[0] == '-') {
      std::optional<std::string> attached;
      if (auto eq = word.find('='); eq != std::string::npos) {
        attached = word.substr(eq + 1);
        word = word.substr(0, eq);
      }
      const OptionSpec* spec = nullptr;
      for (const auto& o : options)
        if (!o.long_name.empty() && (word == o.long_name || (!o.hidden_alias.empty() && word == o.hidden_alias) ||
                                     (!o.short_name.empty() && word == o.short_name)))
          spec = &o;
      if (!spec) return usage("unexpected argument '" + words[i] + "' found");
      std::string value = "true";
      if (spec->kind == Kind::flag) {
        if (attached) return usage("unexpected value '" + *attached + "' for '" + shown(*spec) + "' found");
      } else if (attached) {
        value = *attached;
      } else if (i + 1 < words.size() && !(words[i + 1].size() > 1 && words[i + 1][0] == '-')) {
        value = words[++i];
      } else {
        return usage("a value is required for '" + shown(*spec) + "' but none was supplied");
      }
      if ((spec->kind == Kind::count || spec->kind == Kind::signed_int) && !valid_number(value, spec->kind))
        return usage("invalid value '" + value + "' for '" + shown(*spec) + "'");
      if ((spec->kind == Kind::count || spec->kind == Kind::signed_int)) {
        errno = 0;
        char* end = nullptr;
        if (spec->kind == Kind::count) (void)std::strtoull(value.c_str(), &end, 10);
        else (void)std::strtoll(value.c_str(), &end, 10);
        if (errno == ERANGE) return usage("invalid value '" + value + "' for '" + shown(*spec) + "'");
      }
      if (!spec->allowed.empty() && !allowed_value(spec->allowed, value))
        return usage("invalid value '" + value + "' for '" + shown(*spec) + "'");
      if (spec->kind == Kind::repeated) {
        auto& joined = m[std::string(spec->field)];
        joined += (joined.empty() ? "" : std::string(1, kListSeparator)) + value;
        ++repeats[std::string(spec->field)];
        continue;
      }
      if (m.count(spec->field)) return usage("the argument '" + shown(*spec) + "' cannot be used multiple times");
      m[std::string(spec->field)] = value;
      continue;
    }
    const OptionSpec* spec = nullptr;
    size_t seen = 0;
    for (const auto& o : options)
      if (o.long_name.empty() && seen++ == positional) spec = &o;
    if (!spec) return usage("unexpected argument '" + word + "' found");
    ++positional;
    if (!spec->allowed.empty() && !allowed_value(spec->allowed, word))
      return usage("invalid value '" + word + "' for '" + shown(*spec) + "'");
    m[std::string(spec->field)] = word;
  }
  for (const auto& o : options) {
    if (m.count(o.field)) continue;
    if (!o.default_value.empty()) m[std::string(o.field)] = std::string(o.default_value);
    else if (o.required) return usage("the following required argument was not provided: " + std::string(o.field));
  }
  return m;
}

std::optional<std::string> text(const Matches& m, std::string_view f) {
  auto it = m.find(f);
  return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
}
std::optional<int64_t> signed_of(const Matches& m, std::string_view f) {
  auto t = text(m, f);
  return t ? std::optional<int64_t>(std::strtoll(t->c_str(), nullptr, 10)) : std::nullopt;
}
uint64_t count_of(const Matches& m, std::string_view f) { return std::strtoull(text(m, f)->c_str(), nullptr, 10); }
bool flag(const Matches& m, std::string_view f) { return m.count(f) > 0; }
std::vector<std::string> list_of(const Matches& m, std::string_view f) {
  std::vector<std::string> out;
  auto t = text(m, f);
  if (!t) return out;
  size_t start = 0;
  while (true) {
    const size_t sep = t->find(kListSeparator, start);
    out.push_back(t->substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) return out;
    start = sep + 1;
  }
}
// The option's value, else the environment variable's when set.
std::optional<std::string> text_or_env(const Matches& m, std::string_view f, const char* variable) {
  if (auto t = text(m, f)) return t;
  if (const char* v = std::getenv(variable)) return std::string(v);
  return std::nullopt;
}

}  // namespace

base::Result<MemoryAction> parse_memory_args(const std::vector<std::string>& words) {
  if (words.empty()) return usage("a subcommand is required but one was not provided");
  const VerbSpec* verb = nullptr;
  for (const auto& v : kMemoryVerbs)
    if (words[0] == v.name) verb = &v;
  if (!verb) return usage("unrecognized subcommand '" + words[0] + "'");
  auto m = parse_options(verb->options, std::span<const std::string>(words).subspan(1));
  if (!m) return m.error();
  using namespace memory_action;
  const std::string_view name = verb->name;
  if (name == "list") return MemoryAction(List{*text(*m, "target"), *signed_of(*m, "after_id"), count_of(*m, "limit")});
  if (name == "batch") return MemoryAction(Batch{*text(*m, "file")});
  if (name == "apply-ops") return MemoryAction(ApplyOps{*text(*m, "file")});
  if (name == "replication-floor") return MemoryAction(ReplicationFloor{*text(*m, "scope"), signed_of(*m, "cursor")});
  if (name == "update")
    return MemoryAction(Update{*text(*m, "target"), text(*m, "old"), signed_of(*m, "id"), *text(*m, "new")});
  if (name == "remove") return MemoryAction(Remove{*text(*m, "target"), text(*m, "text"), signed_of(*m, "id")});
  if (name == "ground")
    return MemoryAction(Ground{text(*m, "cwd"), text(*m, "repo"), text(*m, "user"), text(*m, "task"),
                               count_of(*m, "budget"), flag(*m, "local_only"), text(*m, "addr")});
  if (name == "index") return MemoryAction(Index{text(*m, "bucket")});
  if (name == "calibrate") return MemoryAction(Calibrate{count_of(*m, "samples"), flag(*m, "local_only")});
  return MemoryAction(Dream{text(*m, "bucket"), flag(*m, "dry_run"), flag(*m, "local_only")});
}

base::Result<ImportArgs> parse_import_args(const std::vector<std::string>& words) {
  auto m = parse_options(kImport, words);
  if (!m) return m.error();
  return ImportArgs{text(*m, "from_ostrel"), text(*m, "from_projects"), flag(*m, "verbose")};
}

namespace {
// The sub-verb spec named by words[0], and the matches of the words after it.
base::Result<std::pair<const VerbSpec*, Matches>> parse_sub_verb(std::span<const VerbSpec> verbs,
                                                                 const std::vector<std::string>& words) {
  if (words.empty()) return usage("a subcommand is required but one was not provided");
  for (const auto& v : verbs) {
    if (words[0] != v.name) continue;
    auto m = parse_options(v.options, std::span<const std::string>(words).subspan(1));
    if (!m) return m.error();
    return std::make_pair(&v, std::move(*m));
  }
  return usage("unrecognized subcommand '" + words[0] + "'");
}
}  // namespace

base::Result<SessionAction> parse_session_args(const std::vector<std::string>& words) {
  auto p = parse_sub_verb(kSessionVerbs, words);
  if (!p) return p.error();
  const auto& [verb, m] = *p;
  if (verb->name == "index") return SessionAction(session_action::Index{*text(m, "file"), text(m, "project")});
  if (verb->name == "search")
    return SessionAction(session_action::Search{*text(m, "query"), text(m, "project"), text(m, "role"),
                                                count_of(m, "limit"), count_of(m, "snippet_chars")});
  return SessionAction(session_action::Peer{std::string(verb->name), text(m, "addr")});
}

base::Result<IdentityAction> parse_identity_args(const std::vector<std::string>& words) {
  auto p = parse_sub_verb(kIdentityVerbs, words);
  if (!p) return p.error();
  const auto& [verb, m] = *p;
  if (verb->name == "init") return IdentityAction(identity_action::Init{flag(m, "local"), text(m, "display_name")});
  // Whether a name is given at all is the handler's question: it answers with a reply.
  if (verb->name == "name") return IdentityAction(identity_action::Name{text(m, "user_name"), text(m, "device_name")});
  return IdentityAction(identity_action::Show{flag(m, "shared")});
}

base::Result<ProjectAction> parse_project_args(const std::vector<std::string>& words) {
  auto p = parse_sub_verb(kProjectVerbs, words);
  if (!p) return p.error();
  const auto& [verb, m] = *p;
  if (verb->name == "init")
    return ProjectAction(project_action::Init{text(m, "owner_user"), text(m, "owner_team"), text(m, "cwd"),
                                              text(m, "display_name")});
  if (verb->name == "bind") return ProjectAction(project_action::Bind{*text(m, "project_id"), text(m, "cwd")});
  return ProjectAction(project_action::List{});
}

base::Result<LearningProfileAction> parse_learning_profile_args(const std::vector<std::string>& words) {
  auto p = parse_sub_verb(kProfileVerbs, words);
  if (!p) return p.error();
  const auto& [verb, m] = *p;
  if (verb->name == "init") return LearningProfileAction(profile_action::Init{*text(m, "enabled") == "true"});
  if (verb->name == "set") return LearningProfileAction(profile_action::Set{*text(m, "enabled") == "true"});
  return LearningProfileAction(profile_action::Target{*text(m, "context_file"), *text(m, "scope")});
}

base::Result<RecallArgs> parse_recall_args(const std::vector<std::string>& words) {
  auto m = parse_options(kRecall, words);
  if (!m) return m.error();
  return RecallArgs{text(*m, "uri"),    text(*m, "query"),   flag(*m, "block"),
                    flag(*m, "raw"),    flag(*m, "count"),   count_of(*m, "max_chars"),
                    text(*m, "target"), text(*m, "user"),    text(*m, "project"),
                    text(*m, "category"), count_of(*m, "limit")};
}

base::Result<RememberArgs> parse_remember_args(const std::vector<std::string>& words) {
  auto m = parse_options(kRemember, words);
  if (!m) return m.error();
  return RememberArgs{*text(*m, "uri"), *text(*m, "content"), list_of(*m, "tag")};
}

base::Result<NoteAction> parse_note_args(const std::vector<std::string>& words) {
  auto p = parse_sub_verb(kNoteVerbs, words);
  if (!p) return p.error();
  const auto& [verb, m] = *p;
  if (verb->name == "list") return NoteAction(note_action::List{text(m, "category")});
  if (verb->name == "read") return NoteAction(note_action::Read{*text(m, "category"), *text(m, "slug"), flag(m, "raw")});
  return NoteAction(
      note_action::Create{*text(m, "category"), *text(m, "slug"), *text(m, "title"), *text(m, "content")});
}

base::Result<DaemonArgs> parse_daemon_args(const std::vector<std::string>& words) {
  auto m = parse_options(kDaemon, words);
  if (!m) return m.error();
  DaemonArgs a{*text(*m, "bind"),           count_of(*m, "interval"),          text(*m, "peer"), flag(*m, "health"),
               flag(*m, "local_memory_only"), flag(*m, "sandboxed_mesh"), text_or_env(*m, "team_scope", "BRISEL_TEAM_SCOPE")};
  if (a.local_memory_only && a.peer)
    return usage("the argument '--local-memory-only' cannot be used with '--peer <PEER>'");
  if (a.sandboxed_mesh && !a.peer) return usage("the following required arguments were not provided:\n  --peer <PEER>");
  return a;
}

base::Result<TeamAction> parse_team_args(const std::vector<std::string>& words) {
  auto p = parse_sub_verb(kTeamVerbs, words);
  if (!p) return p.error();
  const auto& [verb, m] = *p;
  if (verb->name == "send")
    return TeamAction(
        team_action::Send{text_or_env(m, "scope", "BRISEL_TEAM_SCOPE"), *text(m, "channel"), *text(m, "message")});
  return TeamAction(team_action::Read{text_or_env(m, "scope", "BRISEL_TEAM_SCOPE"), *text(m, "channel"), count_of(m, "limit")});
}

base::Result<SkillAction> parse_skill_args(const std::vector<std::string>& words) {
  auto p = parse_sub_verb(kSkillVerbs, words);
  if (!p) return p.error();
  const auto& [verb, m] = *p;
  using namespace skill_action;
  if (verb->name == "list") return SkillAction(List{});
  if (verb->name == "show") return SkillAction(Show{*text(m, "name")});
  if (verb->name == "delete") return SkillAction(Delete{*text(m, "name")});
  if (verb->name == "audit") return SkillAction(Audit{*text(m, "name")});
  return SkillAction(Add{*text(m, "name"), *text(m, "description"), *text(m, "scope"), text(m, "project").value_or(""),
                         text(m, "when_to_use").value_or(""), list_of(m, "capabilities"), list_of(m, "steps"),
                         list_of(m, "pitfalls"), list_of(m, "verification")});
}

base::Result<HandoffArgs> parse_handoff_args(const std::vector<std::string>& words) {
  auto m = parse_options(kHandoff, words);
  if (!m) return m.error();
  return HandoffArgs{*text(*m, "cwd"), *text(*m, "session")};
}

namespace {
struct VerbTable {
  std::string_view verb;  // as typed after "brisel"
  std::string_view help;
  std::span<const VerbSpec> sub_verbs;  // empty: the verb takes options only
  std::span<const OptionSpec> options;
};
constexpr VerbTable kVerbTables[] = {
    {"memory", "Update, replace, or remove stored memories", kMemoryVerbs, {}},
    {"import", "Import legacy memories, notes, and skills from Ostrel and project directories", {}, kImport},
    {"session", "Index and search past conversation sessions", kSessionVerbs, {}},
    {"identity", "Local and enrolled identity registry", kIdentityVerbs, {}},
    {"project", "Project registry and worktree bindings", kProjectVerbs, {}},
    {"learning profile", "Initialize or change the learning profile", kProfileVerbs, {}},
    {"recall", "Recall memory or context from a brisel:// URI or text search", {}, kRecall},
    {"remember", "Store a durable fact, hypothesis, or note at a brisel:// URI", {}, kRemember},
    {"note", "Manage human-readable Markdown notes in the Vault", kNoteVerbs, {}},
    {"daemon", "Run the P2P sync and ambient flash listener daemon", {}, kDaemon},
    {"team", "Send or read messages from a team channel (brisel://team/{channel})", kTeamVerbs, {}},
    {"handoff", "Read or update private task handoff decisions", {}, kHandoff},
    {"skill", "Manage procedural secretless skills", kSkillVerbs, {}},
};

// "  <name>  <help>" lines with the help texts lined up in one column.
std::string two_columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [name, help] : rows) width = std::max(width, name.size());
  std::string out;
  for (const auto& [name, help] : rows)
    out += "  " + name + (help.empty() ? "" : std::string(width - name.size() + 2, ' ') + help) + "\n";
  return out;
}

std::string options_help(std::span<const OptionSpec> options) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : options) {
    std::string name = shown(o);
    if (!o.short_name.empty()) name = std::string(o.short_name) + ", " + name;
    std::string help = std::string(o.help);
    if (!o.default_value.empty()) help += (help.empty() ? "" : " ") + std::string("[default: ") + std::string(o.default_value) + "]";
    if (!o.allowed.empty()) help += (help.empty() ? "" : " ") + std::string("[possible values: ") + std::string(o.allowed) + "]";
    rows.emplace_back(std::move(name), std::move(help));
  }
  return two_columns(rows);
}
}  // namespace

std::string verb_help(std::string_view verb, std::string_view sub_verb) {
  for (const auto& t : kVerbTables) {
    if (t.verb != verb) continue;
    std::string out;
    if (t.sub_verbs.empty()) {
      out = std::string(t.help) + "\n\nUsage: brisel " + std::string(verb) + " [OPTIONS]\n\nOptions:\n";
      return out + options_help(t.options);
    }
    if (sub_verb.empty()) {
      out = std::string(t.help) + "\n\nUsage: brisel " + std::string(verb) + " <COMMAND>\n\nCommands:\n";
      for (const auto& v : t.sub_verbs)
        out += "  " + std::string(v.name) + (v.help.empty() ? "" : "  " + std::string(v.help)) + "\n";
      return out;
    }
    for (const auto& v : t.sub_verbs) {
      if (v.name != sub_verb) continue;
      out = v.help.empty() ? std::string() : std::string(v.help) + "\n\n";
      out += "Usage: brisel " + std::string(verb) + " " + std::string(v.name) + " [OPTIONS]\n\nOptions:\n";
      return out + options_help(v.options);
    }
  }
  return {};
}

std::string memory_help(std::string_view sub_verb) { return verb_help("memory", sub_verb); }

}  // namespace brisel::store
