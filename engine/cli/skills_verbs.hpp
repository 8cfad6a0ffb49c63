// brisel's typed skills verbs: `brisel skills <verb> --request-json - [--context-file F]`
// reads one JSON request on standard input and answers one compact JSON line on standard
// output, with an exit status chosen by the error code (0 on success).
#pragma once

#include "engine/cli/store_hooks.hpp"
#include "engine/store/cli_args.hpp"

#include <string>
#include <vector>

namespace brisel::cli {

int run_skills_verb(const StoreLocation& location, const std::vector<std::string>& rest);

// `identity init` and `project init|bind|list`: the bare result object, or the error
// envelope, on standard output.
int run_identity_init_verb(const StoreLocation& location, const store::identity_action::Init& init);
// Every `identity` sub-verb: init (--local only), show (the local identity), name.
int run_identity_verb(const StoreLocation& location, const store::IdentityAction& action);
int run_project_verb(const StoreLocation& location, const store::ProjectAction& action);

// The help of `brisel skills`.
std::string skills_help();

}  // namespace brisel::cli
