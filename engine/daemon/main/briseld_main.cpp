// briseld: the engine daemon.
#include "engine/daemon/daemon.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = brisel::daemon::parse_daemon_options(args);
  if (!options) {
    const auto& e = options.error();
    if (e.code == "HELP" || e.code == "VERSION") {
      std::fputs(e.message.c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "error: %s\n\nFor more information, try '--help'.\n", e.message.c_str());
    return 2;
  }
  return brisel::daemon::run_daemon(*options);
}
