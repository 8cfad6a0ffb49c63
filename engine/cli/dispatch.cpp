#include "engine/cli/dispatch.hpp"
#include "engine/cli/peer_session_verbs.hpp"

#include "engine/cli/archive_verbs.hpp"
#include "engine/cli/daemon_verbs.hpp"
#include "engine/cli/memory_verbs.hpp"
#include "engine/cli/output.hpp"
#include "engine/cli/store_hooks.hpp"
#include "engine/store/cli_args.hpp"

#include <cstdio>
#include <functional>
#include <span>

namespace brisel::cli {

using base::Error;
using base::Result;

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Verb {
  std::string_view name;
  std::string_view help;
};
// The verbs of this build, in the order of the help screen.
constexpr Verb kVerbs[] = {
    {"memory", "Update, replace, or remove stored memories"},
    {"import", "Import legacy memories, notes, and skills from Ostrel and project directories"},
    {"session", "Index and search past conversation sessions"},
    {"identity", "Local and enrolled identity registry"},
    {"project", "Project registry and worktree bindings"},
    {"learning", "Session-derived skill learning from captured archives"},
    {"health", "Probe daemon health"},
    {"stream", "Follow the daemon's live events"},
    {"mesh", "Inspect and steer the local QUIC mesh node"},
};

// `learning` has one sub-verb, which has sub-verbs of its own.
constexpr std::string_view kLearningHelp =
    "Session-derived skill learning from captured archives\n\nUsage: brisel learning <COMMAND>\n\nCommands:\n"
    "  profile  Initialize or change the learning profile\n";

std::string top_help() {
  std::string out =
      "The Brisel engine: memory store, sessions and imports\n\nUsage: brisel [OPTIONS] <COMMAND>\n\nCommands:\n";
  for (const auto& v : kVerbs) {
    const std::string name(v.name);
    out += "  " + name + std::string(10 - name.size(), ' ') + std::string(v.help) + "\n";
  }
  out +=
      "\nOptions:\n"
      "  -d, --db <DB>        Path to custom SQLite database file\n"
      "      --vault <VAULT>  Path to custom Markdown vault directory\n"
      "  -j, --json           Output structured JSON\n"
      "  -h, --help           Print help\n"
      "  -V, --version        Print version\n";
  return out;
}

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

// Opens the store and runs one store verb.
int with_store(const GlobalOptions& g, const std::function<Result<void>(store::BriselStore&)>& handler) {
  auto s = open_cli_store({g.db, g.vault});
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
  auto set_once = [](std::optional<std::string>& slot, std::string_view shown,
                     std::string value) -> Result<void> {
    if (slot) return Error{"USAGE", "the argument '" + std::string(shown) + "' cannot be used multiple times"};
    slot = std::move(value);
    return {};
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string>* slot = nullptr;
    std::string_view shown;
    std::optional<std::string> attached;
    if (a == "--db" || a == "-d" || a.rfind("--db=", 0) == 0) {
      slot = &cl.global.db;
      shown = "--db <DB>";
    } else if (a == "--vault" || a.rfind("--vault=", 0) == 0) {
      slot = &cl.global.vault;
      shown = "--vault <VAULT>";
    } else if (a == "--json" || a == "-j") {
      cl.global.json = true;
      continue;
    } else if (a == "--help" || a == "-h") {
      cl.global.help = true;
      continue;
    } else if (a == "--version" || a == "-V") {
      cl.global.version = true;
      continue;
    } else {
      cl.words.push_back(a);
      continue;
    }
    if (const auto eq = a.find('='); eq != std::string::npos) attached = a.substr(eq + 1);
    std::string value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      value = args[++i];
    } else {
      return Error{"USAGE", "a value is required for '" + std::string(shown) + "' but none was supplied"};
    }
    if (value.empty()) return Error{"USAGE", "a value is required for '" + std::string(shown) + "' but none was supplied"};
    if (auto r = set_once(*slot, shown, std::move(value)); !r) return r.error();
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

  // The daemon's verbs talk to briseld and never open the store here.
  if (is_daemon_verb(verb)) return run_daemon_verb(verb, rest, g);
  if (verb == "memory") {
    if (rest.empty()) return missing_sub_verb(store::memory_help());
    auto action = store::parse_memory_args(rest);
    if (!action) return usage_error(action.error().message);
    return with_store(g, [&](store::BriselStore& s) { return handle_memory(*action, s, g.json); });
  }
  if (verb == "import") {
    auto parsed = store::parse_import_args(rest);
    if (!parsed) return usage_error(parsed.error().message);
    return with_store(g, [&](store::BriselStore& s) { return handle_import(*parsed, s, g.json); });
  }
  if (verb == "session") {
    if (rest.empty()) return missing_sub_verb(store::verb_help("session"));
    auto action = store::parse_session_args(rest);
    if (!action) return usage_error(action.error().message);
    if (auto* peer = std::get_if<store::session_action::Peer>(&*action))
      return run_peer_session_verb(peer->verb, {g.db, g.vault});
    return with_store(g, [&](store::BriselStore& s) { return handle_session_archive(*action, s, g.json); });
  }
  // Identity, project and the learning profile parse fully, so a script learns about a
  // mistyped command before it learns that the verb is missing; nothing is opened.
  if (verb == "identity") {
    if (rest.empty()) return missing_sub_verb(store::verb_help("identity"));
    auto action = store::parse_identity_args(rest);
    if (!action) return usage_error(action.error().message);
    return not_available("identity " + rest[0]);
  }
  if (verb == "project") {
    if (rest.empty()) return missing_sub_verb(store::verb_help("project"));
    auto action = store::parse_project_args(rest);
    if (!action) return usage_error(action.error().message);
    return not_available("project " + rest[0]);
  }
  if (verb == "learning") {
    if (rest.empty()) return missing_sub_verb(kLearningHelp);
    if (rest[0] != "profile") return usage_error("unrecognized subcommand '" + rest[0] + "'");
    const std::vector<std::string> sub(rest.begin() + 1, rest.end());
    if (sub.empty()) return missing_sub_verb(store::verb_help("learning profile"));
    auto action = store::parse_learning_profile_args(sub);
    if (!action) return usage_error(action.error().message);
    return not_available("learning profile " + sub[0]);
  }
  if (verb.size() > 1 && verb[0] == '-') return usage_error("unexpected argument '" + verb + "' found");
  return usage_error("unrecognized subcommand '" + verb + "'");
}

}  // namespace brisel::cli
