#include "runtime/entry.hpp"

#include <charconv>
#include <cstdio>

#include "kestrumcore.h"
#include "runtime/cli.hpp"
#include "runtime/hooks.hpp"
#include "runtime/mcp_server.hpp"
#include "runtime/plugins.hpp"
#include "runtime/session_outline.hpp"
#include "runtime/worker.hpp"
#include "runtime/doctor.hpp"
#include "runtime/install.hpp"
#include "runtime/socket_server.hpp"

namespace velinto_rt {

namespace {

// Options that never take the following argument as their value.
constexpr const char* kBooleanOptions[] = {"json",        "check", "watch",      "ensure",
                                           "if-empty",    "online-only", "with-binary"};

bool is_option(const std::string& s) { return s.size() >= 2 && s.compare(0, 2, "--") == 0; }

bool is_boolean_option(const std::string& name) {
  for (const char* b : kBooleanOptions)
    if (name == b) return true;
  return false;
}

constexpr const char* kUsageLine =
    "usage: velinto-rt <hook|mcp|emit|doctor|daemon|install|uninstall|thread|work|inbox|outline|"
    "snapshot|version> ...\n";

std::string help_text() {
  return std::string(kUsageLine) +
         "\n"
         "Each command below prints one line of JSON ({\"ok\":true,...} or {\"ok\":false,\"error\":...})\n"
         "and exits 0, or 1 for a failure.\n"
         "  thread show THREAD | bind THREAD --harness H --session S [--surface ID] [--expect-epoch N]\n"
         "         [--from-harness H] | undo THREAD --epoch N | fork --harness H --session S |\n"
         "         derive KEY [--role R] | rename THREAD [TITLE...] [--if-empty] |\n"
         "         resolve --harness H --session S [--ensure [--cwd DIR] [--surface ID]] |\n"
         "         reclaim --harness H --session S [--expect-epoch N]\n"
         "  work <get|path|export|summary|projection> THREAD | work apply THREAD TOOL ARGS_JSON |\n"
         "       work adopt THREAD STATE.json | work import THREAD SESSION.jsonl   [--cwd DIR]\n"
         "  inbox sessions [--query Q] [--online-only] [--limit N] | inbox list THREAD [--limit N] |\n"
         "        inbox drain THREAD | inbox send SLUG TEXT... --from THREAD [--purpose P]\n"
         "        [--delivery D] [--outcome O] [--context C] [--await-result] |\n"
         "        inbox reply MESSAGE_ID TEXT... --from THREAD [--kind K]\n"
         "  guard COMMAND          vet a shell command as the pre-tool hook does\n"
         "  outline [SESSION] [--query Q] [--before-line N] [--limit N] [--line N] [--format F]\n"
         "  snapshot THREAD | snapshot --harness H --session S\n"
         "Commands the process runs itself:\n"
         "  mcp [--harness NAME] [--session ID] [--profile full] [--packs a,b] [--proxy]\n"
         "      serve the runtime's tools over MCP (JSON-RPC 2.0, one message per line on stdio)\n"
         "  hook <agy|claude|codex|cursor> <event>   (event JSON on stdin)\n"
         "  emit [--specs DIR] [--out DIR] [--check] [--with-binary]\n"
         "  daemon                 serve the runtime socket (VELINTO_RT_SOCKET, else\n"
         "                         velinto-rt.sock in the Pi agent folder); one daemon per socket\n"
         "  doctor [--specs DIR] [--fix] [--json]\n"
         "                         check the runtime's state and installation; --fix removes\n"
         "                         threads of bridge turns that are gone\n"
         "  install | uninstall | status | sync [claude|codex|cursor|agy|pi|all]\n"
         "                         put the runtime's plug-in into each harness, remove it, report\n"
         "                         whether it is installed and current, reinstall what is stale\n"
         "  version | --version | -V\n";
}

}  // namespace

CliArgs parse_cli_options(const std::vector<std::string>& args) {
  CliArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (!is_option(s)) {
      out.positionals.push_back(s);
      continue;
    }
    std::string name = s.substr(2);
    if (auto eq = name.find('='); eq != std::string::npos) {
      out.options.emplace_back(name.substr(0, eq), name.substr(eq + 1));
    } else if (i + 1 >= args.size() || is_option(args[i + 1]) || is_boolean_option(name)) {
      out.options.emplace_back(std::move(name), std::nullopt);
    } else {
      out.options.emplace_back(std::move(name), args[++i]);
    }
  }
  return out;
}

std::optional<std::string> CliArgs::opt_value(const std::string& name) const {
  for (auto it = options.rbegin(); it != options.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

bool CliArgs::has_opt(const std::string& name) const {
  for (const auto& o : options)
    if (o.first == name) return true;
  return false;
}

Result<std::string> CliArgs::positional_arg(std::size_t index, const std::string& label) const {
  if (index < positionals.size()) return positionals[index];
  return rt_error("usage", label + " is required");
}

Result<std::string> CliArgs::required_opt(const std::string& name) const {
  if (auto v = opt_value(name)) return *v;
  return rt_error("usage", "--" + name + " is required");
}

Result<std::optional<std::int64_t>> CliArgs::int_opt(const std::string& name) const {
  auto v = opt_value(name);
  if (!v) return std::optional<std::int64_t>{};
  std::string_view text = *v;
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // from_chars takes a leading "-" itself; "+-5" is still no integer.
  if (ec != std::errc() || ptr != end || (plus && text.front() == '-'))
    return rt_error("usage", "--" + name + " takes an integer");
  return std::optional<std::int64_t>{n};
}

std::string version_line() {
  return std::string("velinto-rt 0.1.0 (build 1796852330, kestrum-core ") + kc_version() + ")\n";
}

int rt_main(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kUsageLine, stderr);
    return 2;
  }
  const std::string& command = args[0];
  if (command == "-V" || command == "version" || command == "--version") {
    std::fputs(version_line().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (command == "--help" || command == "-h") {
    std::fputs(help_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (command == "emit") return print_command_result(run_emit(std::vector<std::string>(args.begin() + 1, args.end())));
  if (command == "worker") return run_worker(std::vector<std::string>(args.begin() + 1, args.end()));
  if (command == "hook") return run_hook_command(std::vector<std::string>(args.begin() + 1, args.end()));
  if (command == "daemon") return run_runtime_daemon();
  if (command == "doctor") return run_doctor_command(std::vector<std::string>(args.begin() + 1, args.end()));
  if (command == "install" || command == "uninstall" || command == "status" || command == "sync")
    return run_install_command(command, std::vector<std::string>(args.begin() + 1, args.end()));
  if (command == "mcp") {
    run_mcp_server(std::vector<std::string>(args.begin() + 1, args.end()));
    return 0;
  }
  return dispatch_rt_command(args);
}

}  // namespace velinto_rt
