#include "engine/cli/dispatch.hpp"
#include "engine/cli/peer_session_verbs.hpp"
#include "engine/cli/skills_verbs.hpp"

#include "engine/cli/archive_verbs.hpp"
#include "engine/cli/daemon_verbs.hpp"
#include "engine/cli/doctor_verb.hpp"
#include "engine/cli/memory_verbs.hpp"
#include "engine/cli/output.hpp"
#include "engine/cli/store_hooks.hpp"
#include "engine/cli/store_verbs.hpp"
#include "engine/daemon/daemon.hpp"
#include "engine/store/cli_args.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>

namespace brisel::cli {

using base::Error;
using base::Result;

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The global options: parsed and shown on the help screen from this one table.
struct GlobalOption {
  std::string_view long_name;   // "--db"
  std::string_view short_name;  // "-d", or empty
  std::string_view value_name;  // "<DB>", or empty for a flag
  std::string_view help;
  std::optional<std::string> GlobalOptions::*value = nullptr;  // options that take a value
  bool GlobalOptions::*flag = nullptr;                          // flags
};
constexpr GlobalOption kGlobalOptions[] = {
    {"--db", "-d", "<DB>", "Path to custom SQLite database file", &GlobalOptions::db, nullptr},
    {"--vault", "", "<VAULT>", "Path to custom Markdown vault directory", &GlobalOptions::vault, nullptr},
    {"--json", "-j", "", "Output structured JSON", nullptr, &GlobalOptions::json},
    {"--help", "-h", "", "Print help", nullptr, &GlobalOptions::help},
    {"--version", "-V", "", "Print version", nullptr, &GlobalOptions::version},
};

// "--db <DB>": how usage errors name an option.
std::string shown_name(const GlobalOption& o) {
  return std::string(o.long_name) + (o.value_name.empty() ? "" : " " + std::string(o.value_name));
}

// "-d, --db <DB>        Path to custom SQLite database file"
std::string help_line(const GlobalOption& o) {
  std::string head = (o.short_name.empty() ? std::string("    ") : std::string(o.short_name) + ", ") + shown_name(o);
  head.resize(std::max<size_t>(head.size() + 2, 21), ' ');
  return head + std::string(o.help);
}

// The option that `arg` names: its long or short name, or "--name=value" for an option
// that takes a value.
const GlobalOption* find_global_option(std::string_view arg) {
  for (const auto& o : kGlobalOptions) {
    if (arg == o.long_name || (!o.short_name.empty() && arg == o.short_name)) return &o;
    if (o.value && arg.size() > o.long_name.size() && arg.starts_with(o.long_name) && arg[o.long_name.size()] == '=')
      return &o;
  }
  return nullptr;
}

// `learning` has one sub-verb, which has sub-verbs of its own.
constexpr std::string_view kLearningHelp =
    "Session-derived skill learning from captured archives\n\nUsage: brisel learning <COMMAND>\n\nCommands:\n"
    "  profile  Initialize or change the learning profile\n";

int usage_error(std::string_view message) {
  write_err("error: " + std::string(message) + "\n\nFor more information, try '--help'.\n");
  return kUsage;
}

// A verb given without its sub-verb shows that verb's help instead of running.
int missing_sub_verb(std::string_view help) {
  write_err(help);
  return kUsage;
}

int not_available(std::string_view what) {
  write_err("Error: brisel " + std::string(what) + " is not available in this build\n");
  return kFailed;
}

// Opens the store and runs one store verb. A verb that only reads refuses a --db whose
// folder does not exist, so a mistyped path is reported instead of answered from a new,
// empty store.
int with_store(const GlobalOptions& g, bool reads_only,
               const std::function<Result<void>(store::BriselStore&)>& handler) {
  auto s = open_cli_store({g.db, g.vault, reads_only});
  if (!s) {
    write_err(s.error().message + "\n");
    return kFailed;
  }
  if (auto r = handler(*s); !r) {
    write_err("Error: " + r.error().message + "\n");
    return kFailed;
  }
  return 0;
}

int run_memory(const GlobalOptions& g, const std::vector<std::string>& rest) {
  if (rest.empty()) return missing_sub_verb(store::memory_help());
  auto action = store::parse_memory_args(rest);
  if (!action) return usage_error(action.error().message);
  const bool reads_only = std::holds_alternative<store::memory_action::List>(*action) ||
                          std::holds_alternative<store::memory_action::Ground>(*action);
  return with_store(g, reads_only, [&](store::BriselStore& s) { return handle_memory(*action, s, g.json); });
}

int run_recall(const GlobalOptions& g, const std::vector<std::string>& rest) {
  auto args = store::parse_recall_args(rest);
  if (!args) return usage_error(args.error().message);
  return with_store(g, true, [&](store::BriselStore& s) { return handle_recall(*args, s, g.json); });
}

int run_remember(const GlobalOptions& g, const std::vector<std::string>& rest) {
  auto args = store::parse_remember_args(rest);
  if (!args) return usage_error(args.error().message);
  return with_store(g, false, [&](store::BriselStore& s) { return handle_remember(*args, s, g.json); });
}

int run_note(const GlobalOptions& g, const std::vector<std::string>& rest) {
  if (rest.empty()) return missing_sub_verb(store::verb_help("note"));
  auto action = store::parse_note_args(rest);
  if (!action) return usage_error(action.error().message);
  const bool reads_only = !std::holds_alternative<store::note_action::Create>(*action);
  return with_store(g, reads_only, [&](store::BriselStore& s) { return handle_note(*action, s, g.json); });
}

// `brisel daemon`: the same daemon run as briseld's, in this process, on the store opened
// from the global options.
int run_daemon_command(const GlobalOptions& g, const std::vector<std::string>& rest) {
  auto args = store::parse_daemon_args(rest);
  if (!args) return usage_error(args.error().message);
  auto s = open_cli_store({g.db, g.vault, false});
  if (!s) {
    write_err(s.error().message + "\n");
    return kFailed;
  }
  daemon::DaemonOptions o;
  o.bind = args->bind;
  o.interval = args->interval;
  o.peer = args->peer;
  o.health = args->health;
  o.local_memory_only = args->local_memory_only;
  o.sandboxed_mesh = args->sandboxed_mesh;
  o.team_scope = args->team_scope;
  if (auto r = daemon::handle_daemon_cmd(std::move(*s), o); !r) {
    write_err("Error: " + r.error().message + "\n");
    return kFailed;
  }
  return 0;
}

// `team read` prints from the store; `team send` goes through the daemon.
int run_team(const GlobalOptions& g, const std::vector<std::string>& rest) {
  if (rest.empty()) return missing_sub_verb(store::verb_help("team"));
  auto action = store::parse_team_args(rest);
  if (!action) return usage_error(action.error().message);
  if (auto* send = std::get_if<store::team_action::Send>(&*action))
    return team_broadcast(send->channel, send->message, send->scope, g);
  const auto& read = std::get<store::team_action::Read>(*action);
  return with_store(g, true, [&](store::BriselStore& s) { return handle_team_read(read, s, g.json); });
}

// `handoff` works on the --db database alone and never opens the shared store.
int run_handoff_verb(const GlobalOptions& g, const std::vector<std::string>& rest) {
  auto args = store::parse_handoff_args(rest);
  if (!args) return usage_error(args.error().message);
  if (auto r = handle_handoff(*args, g.db); !r) {
    write_err("Error: " + r.error().message + "\n");
    return kFailed;
  }
  return 0;
}

int run_skill(const GlobalOptions& g, const std::vector<std::string>& rest) {
  if (rest.empty()) return missing_sub_verb(store::verb_help("skill"));
  auto action = store::parse_skill_args(rest);
  if (!action) return usage_error(action.error().message);
  const bool writes = std::holds_alternative<store::skill_action::Add>(*action) ||
                      std::holds_alternative<store::skill_action::Delete>(*action);
  return with_store(g, !writes, [&](store::BriselStore& s) { return handle_skill(*action, s, g.json); });
}

int run_import(const GlobalOptions& g, const std::vector<std::string>& rest) {
  auto parsed = store::parse_import_args(rest);
  if (!parsed) return usage_error(parsed.error().message);
  return with_store(g, false, [&](store::BriselStore& s) { return handle_import(*parsed, s, g.json); });
}

int run_session(const GlobalOptions& g, const std::vector<std::string>& rest) {
  if (rest.empty()) return missing_sub_verb(store::verb_help("session"));
  auto action = store::parse_session_args(rest);
  if (!action) return usage_error(action.error().message);
  if (auto* peer = std::get_if<store::session_action::Peer>(&*action))
    return run_peer_session_verb(peer->verb, {g.db, g.vault, false}, peer->addr);
  const bool reads_only = std::holds_alternative<store::session_action::Search>(*action);
  return with_store(g, reads_only, [&](store::BriselStore& s) { return handle_session_archive(*action, s, g.json); });
}

// Identity, project and the learning profile parse fully, so a script learns about a
// mistyped command before it learns that the verb is missing; nothing is opened.
int run_identity(const GlobalOptions& g, const std::vector<std::string>& rest) {
  if (rest.empty()) return missing_sub_verb(store::verb_help("identity"));
  auto action = store::parse_identity_args(rest);
  if (!action) return usage_error(action.error().message);
  return run_identity_verb({g.db, g.vault, false}, *action);
}

int run_project(const GlobalOptions& g, const std::vector<std::string>& rest) {
  if (rest.empty()) return missing_sub_verb(store::verb_help("project"));
  auto action = store::parse_project_args(rest);
  if (!action) return usage_error(action.error().message);
  return run_project_verb({g.db, g.vault, false}, *action);
}

int run_learning(const GlobalOptions&, const std::vector<std::string>& rest) {
  if (rest.empty()) return missing_sub_verb(kLearningHelp);
  if (rest[0] != "profile") return usage_error("unrecognized subcommand '" + rest[0] + "'");
  const std::vector<std::string> sub(rest.begin() + 1, rest.end());
  if (sub.empty()) return missing_sub_verb(store::verb_help("learning profile"));
  auto action = store::parse_learning_profile_args(sub);
  if (!action) return usage_error(action.error().message);
  return not_available("learning profile " + sub[0]);
}

struct Verb {
  std::string_view name;
  std::string_view help;
  int (*run)(const GlobalOptions&, const std::vector<std::string>& rest);
};
// The verbs of this build, in the order of the help screen; dispatch and help both read it.
constexpr Verb kVerbs[] = {
    {"recall", "Recall memory or context from a brisel:// URI or text search", run_recall},
    {"remember", "Store a durable fact, hypothesis, or note at a brisel:// URI", run_remember},
    {"memory", "Update, replace, or remove stored memories", run_memory},
    {"import", "Import legacy memories, notes, and skills from Ostrel and project directories", run_import},
    {"session", "Index and search past conversation sessions", run_session},
    {"handoff", "Read or update private task handoff decisions", run_handoff_verb},
    {"skill", "Manage procedural secretless skills", run_skill},
    {"skills", "Typed skill requests: one JSON request on stdin, one JSON reply",
     [](const GlobalOptions& g, const std::vector<std::string>& rest) {
       return run_skills_verb({g.db, g.vault, false}, rest);
     }},
    {"identity", "Local and enrolled identity registry", run_identity},
    {"project", "Project registry and worktree bindings", run_project},
    {"learning", "Session-derived skill learning from captured archives", run_learning},
    {"note", "Manage human-readable Markdown notes in the Vault", run_note},
    {"daemon", "Run the P2P sync and ambient flash listener daemon", run_daemon_command},
    {"team", "Send or read messages from a team channel (brisel://team/{channel})", run_team},
    // The daemon's verbs talk to briseld and never open the store here.
    {"stream", "Follow the daemon's live events",
     [](const GlobalOptions& g, const std::vector<std::string>& rest) { return run_daemon_verb("stream", rest, g); }},
    {"mesh", "Inspect and steer the local QUIC mesh node",
     [](const GlobalOptions& g, const std::vector<std::string>& rest) { return run_daemon_verb("mesh", rest, g); }},
    {"health", "Probe daemon health",
     [](const GlobalOptions& g, const std::vector<std::string>& rest) { return run_daemon_verb("health", rest, g); }},
    {"doctor", "Diagnose system health, WAL mode, and Quenchet key status", run_doctor},
};

std::string top_help() {
  std::string out =
      "The Brisel engine: memory store, sessions and imports\n\nUsage: brisel [OPTIONS] <COMMAND>\n\nCommands:\n";
  for (const auto& v : kVerbs) {
    const std::string name(v.name);
    out += "  " + name + std::string(10 - name.size(), ' ') + std::string(v.help) + "\n";
  }
  out += "\nOptions:\n";
  for (const auto& o : kGlobalOptions) out += "  " + help_line(o) + "\n";
  return out;
}

std::string first_or_empty(std::span<const std::string> words) { return words.empty() ? std::string() : words[0]; }

// Help for `brisel <verb> [sub-verb] --help`.
int print_help(std::span<const std::string> words) {
  std::string verb = first_or_empty(words);
  std::string sub = words.size() > 1 ? words[1] : std::string();
  if (verb == "learning") {
    if (sub != "profile") {
      write_out(kLearningHelp);
      return 0;
    }
    verb = "learning profile";
    sub = words.size() > 2 ? words[2] : std::string();
  }
  if (verb == "skills") {
    write_out(skills_help());
    return 0;
  }
  if (verb == "doctor") {
    write_out(doctor_help());
    return 0;
  }
  if (auto daemon_help = daemon_verb_help(verb, sub)) {
    write_out(*daemon_help);
    return 0;
  }
  std::string text = verb.empty() ? top_help() : store::verb_help(verb, sub);
  if (text.empty() && !sub.empty()) text = store::verb_help(verb);
  if (text.empty()) text = top_help();
  write_out(text);
  return 0;
}

}  // namespace

Result<CommandLine> split_global_options(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const GlobalOption* option = find_global_option(a);
    if (!option) {
      cl.words.push_back(a);
      continue;
    }
    if (option->flag) {
      cl.global.*option->flag = true;
      continue;
    }
    const std::string shown = shown_name(*option);
    std::string value;
    if (const auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      value = args[++i];
    }
    if (value.empty()) return Error{"USAGE", "a value is required for '" + shown + "' but none was supplied"};
    std::optional<std::string>& slot = cl.global.*option->value;
    if (slot) return Error{"USAGE", "the argument '" + shown + "' cannot be used multiple times"};
    slot = std::move(value);
  }
  return cl;
}

int run_brisel(const std::vector<std::string>& args) {
  auto cl = split_global_options(args);
  if (!cl) return usage_error(cl.error().message);
  const GlobalOptions& g = cl->global;
  const std::vector<std::string>& words = cl->words;
  if (g.help || first_or_empty(words) == "help")
    return print_help(first_or_empty(words) == "help" ? std::span<const std::string>(words).subspan(1)
                                                      : std::span<const std::string>(words));
  if (g.version) {
    write_out("brisel " VELINTO_VERSION "\n");
    return 0;
  }
  if (words.empty()) {
    write_err(top_help());
    return kUsage;
  }
  const std::string& verb = words[0];
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  for (const auto& v : kVerbs)
    if (v.name == verb) return v.run(g, rest);
  if (verb.size() > 1 && verb[0] == '-') return usage_error("unexpected argument '" + verb + "' found");
  return usage_error("unrecognized subcommand '" + verb + "'");
}

}  // namespace brisel::cli
