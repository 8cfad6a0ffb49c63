// The argument records of brisel's `memory` and `import` verbs: each sub-verb and option
// is a row of data (name, value name, type, default, help); parsing the words after the
// verb gives the typed record. The brisel executable mounts these under its verb table.
//
//   auto action = parse_memory_args({"list", "--target", "user"});
//   if (auto* list = std::get_if<memory_action::List>(&*action)) use(list->limit);
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel::store {

namespace memory_action {
struct List {
  std::string target;
  int64_t after_id = 0;
  uint64_t limit = 1000;
};
struct Batch {
  std::string file;
};
struct ApplyOps {
  std::string file;
};
struct ReplicationFloor {
  std::string scope;
  std::optional<int64_t> cursor;
};
struct Update {
  std::string target;
  std::optional<std::string> old;
  std::optional<int64_t> id;
  std::string new_text;  // --new
};
struct Remove {
  std::string target;
  std::optional<std::string> text;
  std::optional<int64_t> id;
};
struct Ground {
  std::optional<std::string> cwd, repo, user, task;
  uint64_t budget = 4000;
  bool local_only = false;
  std::optional<std::string> addr;
};
struct Index {
  std::optional<std::string> bucket;
};
struct Calibrate {
  uint64_t samples = 120;
  bool local_only = false;
};
struct Dream {
  std::optional<std::string> bucket;
  bool dry_run = false;
  bool local_only = false;
};
}  // namespace memory_action

using MemoryAction =
    std::variant<memory_action::List, memory_action::Batch, memory_action::ApplyOps, memory_action::ReplicationFloor,
                 memory_action::Update, memory_action::Remove, memory_action::Ground, memory_action::Index,
                 memory_action::Calibrate, memory_action::Dream>;

struct ImportArgs {
  std::optional<std::string> from_ostrel;
  std::optional<std::string> from_projects;
  bool verbose = false;
};

// Errors have code "USAGE" and the parser's text, e.g. "the following required argument
// was not provided: target" or "a subcommand is required but one was not provided".
base::Result<MemoryAction> parse_memory_args(const std::vector<std::string>& words);
base::Result<ImportArgs> parse_import_args(const std::vector<std::string>& words);
// Help of `memory` (its sub-verbs) or of one sub-verb (its options; hidden aliases left out).
std::string memory_help(std::string_view sub_verb = {});

}  // namespace brisel::store
