// velinto-rt-testverbs: the file-level verbs that the runtime's own command line does not
// offer, kept for the tests that drive those modules through a real process:
//   transcript PATH [--after-line N]   personas ...   sessions [--query Q] [--online-only]
//   [--limit N]   socket serve PATH   thread-prune
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/cli.hpp"
#include "runtime/entry.hpp"
#include "runtime/personas.hpp"
#include "runtime/sessions.hpp"
#include "runtime/socket_server.hpp"
#include "runtime/thread_ops.hpp"
#include "runtime/transcript.hpp"

using namespace velinto_rt;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help") {
    std::fputs("usage: velinto-rt-testverbs <transcript|personas|sessions|socket|thread-prune> ...\n",
               args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string verb = args[0];
  CliArgs a = parse_cli_options(std::vector<std::string>(args.begin() + 1, args.end()));
  if (verb == "transcript") {
    std::map<std::string, std::string> opts;
    for (auto& [name, value] : a.options)
      if (value) opts[name] = *value;
    return print_command_result(transcript_verb(a.positionals, opts));
  }
  if (verb == "personas") return print_command_result(personas_verb(a.positionals));
  if (verb == "sessions") {
    std::size_t limit = std::stoul(a.opt_value("limit").value_or("20"));
    auto list = list_registry_sessions(a.opt_value("query"), a.has_opt("online-only"), limit);
    if (!list) return print_command_result(list.error());
    return print_command_result(json::value(json::object{{"sessions", std::move(*list)}}));
  }
  if (verb == "socket") return socket_verb(a.positionals);
  if (verb == "thread-prune") {
    auto n = prune_scratch_sessions();
    if (!n) return print_command_result(n.error());
    return print_command_result(json::value(json::object{{"removed", static_cast<std::int64_t>(*n)}}));
  }
  return print_command_result(rt_error("usage", "unknown verb " + verb));
}
