// `brisel memory <verb>`: runs one parsed memory action against the open store and prints
// its result on standard output (one JSON document, or a line of text for update and
// remove without --json). Failures come back in the words shown after "Error: ".
#pragma once

#include "base/result.hpp"
#include "engine/store/cli_args.hpp"
#include "engine/store/store.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace brisel::cli {

inline constexpr size_t kBatchLimit = 64u << 20;  // "memory batch exceeds 64MiB"
inline constexpr size_t kPlanLimit = 8u << 20;    // "consolidation plan exceeds 8MiB"

// Reads a whole file ("-": standard input when `allow_stdin`) through a reader that stops
// one byte past `limit`. Returns nullopt for an input over the limit; I/O failures are
// Filesystem store errors.
base::Result<std::optional<std::string>> read_bounded(const std::string& file, size_t limit, bool allow_stdin);

base::Result<void> handle_memory(const store::MemoryAction& action, store::BriselStore& store, bool json);

}  // namespace brisel::cli
