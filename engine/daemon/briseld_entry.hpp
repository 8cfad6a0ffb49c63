// briseld's entry: parses the command line, runs one one-shot board operation when one is
// named (the first in a fixed order wins), else opens the store and runs the daemon.
//
//   int main(int argc, char** argv) { return run_briseld({argv + 1, argv + argc}); }
//
// Exit statuses: 0 done; 1 an operation, the store or the daemon run failed (one line on
// standard error); 2 the command line was refused.
#pragma once

#include <string>
#include <vector>

namespace brisel::daemon {

int run_briseld(const std::vector<std::string>& args);

}  // namespace brisel::daemon
