// `brisel memory <verb>`: runs one parsed memory action against the open store and prints
// its result on standard output (one JSON document, or a line of text for update and
// remove without --json). Failures come back in the words shown after "Error: ".
#pragma once

#include "base/result.hpp"
#include "engine/store/cli_args.hpp"
#include "engine/store/store.hpp"

namespace brisel::cli {

base::Result<void> handle_memory(const store::MemoryAction& action, store::BriselStore& store, bool json);

}  // namespace brisel::cli
