// velinto-rt: the agent runtime tool. The verbs live in cli.cpp.
#include <string>
#include <vector>

#include "runtime/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return velinto_rt::run_cli(args);
}
