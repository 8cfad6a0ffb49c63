// velinto-rt: the agent runtime tool. The process entry lives in entry.cpp.
#include <malloc.h>

#include <string>
#include <vector>

#include "runtime/entry.hpp"

int main(int argc, char** argv) {
  // A hook run folds a whole work ledger into megabytes of short-lived nodes: grow the heap
  // in large steps and keep it, rather than paying dozens of small brk calls per run.
  mallopt(M_TOP_PAD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  return velinto_rt::rt_main(args);
}
