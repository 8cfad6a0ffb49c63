// brisel: the engine's command line.
#include "engine/cli/dispatch.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return brisel::cli::run_brisel(args);
}
