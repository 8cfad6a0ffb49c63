// brisel's typed skills verbs: `brisel skills <verb> --request-json - [--context-file F]`
// reads one JSON request on standard input and answers one compact JSON line on standard
// output, with an exit status chosen by the error code (0 on success).
#pragma once

#include "engine/cli/store_hooks.hpp"

#include <string>
#include <vector>

namespace brisel::cli {

int run_skills_verb(const StoreLocation& location, const std::vector<std::string>& rest);

// The help of `brisel skills`.
std::string skills_help();

}  // namespace brisel::cli
