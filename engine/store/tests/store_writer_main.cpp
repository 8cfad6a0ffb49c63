// A stand-in for brisel or briseld writing memories: opens the store and remembers
// `count` entries, then prints the number written. Used by the two-writer test and the
// writer benchmark.
//   brisel_store_writer <db> <user|project|global> <key> <prefix> <count>
#include "engine/store/store.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DB user|project|global KEY PREFIX COUNT\n", argv[0]);
    return 2;
  }
  auto store = brisel::store::BriselStore::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    return 1;
  }
  const std::string kind = argv[2], key = argv[3], prefix = argv[4];
  const int count = std::stoi(argv[5]);
  for (int i = 0; i < count; ++i) {
    const std::string text = prefix + " note " + std::to_string(i);
    auto r = kind == "user"      ? store->remember_user(key, text, {"bench"}, prefix)
             : kind == "project" ? store->remember_project(key, text, {"bench"}, prefix)
                                 : store->remember_global(key, text, {"bench"}, prefix);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return 1;
    }
  }
  std::printf("%d\n", count);
  return 0;
}
