// brisel's command line: the global options, the verb table and the exit statuses.
//
//   return brisel::cli::run_brisel({"--db", "/tmp/b.db", "memory", "list", "--target", "user"});
//
// Exit statuses: 0 success; 1 a verb failed ("Error: ..." on standard error) or the store
// could not be opened (its message alone); 2 the command line was refused (usage error,
// or a verb given without its sub-verb, which prints that verb's help).
#pragma once

#include "base/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brisel::cli {

struct GlobalOptions {
  std::optional<std::string> db;     // --db, -d
  std::optional<std::string> vault;  // --vault
  bool json = false;                 // --json, -j
  bool help = false;                 // --help, -h
  bool version = false;              // --version, -V
};

struct CommandLine {
  GlobalOptions global;
  std::vector<std::string> words;  // the verb and its own words
};

// Takes the global options out wherever they stand (before or after the verb), as the
// verbs' own options never use these names. Errors are usage errors.
base::Result<CommandLine> split_global_options(const std::vector<std::string>& args);

int run_brisel(const std::vector<std::string>& args);

}  // namespace brisel::cli
