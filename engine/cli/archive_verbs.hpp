// `brisel import` (an older installation into this store) and `brisel session index|search`
// (Pi session journals). Both print their result on standard output: JSON with --json,
// otherwise short lines for a person.
#pragma once

#include "base/result.hpp"
#include "engine/store/cli_args.hpp"
#include "engine/store/store.hpp"

namespace brisel::cli {

base::Result<void> handle_import(const store::ImportArgs& args, store::BriselStore& store, bool json);
// The index and search sub-verbs; the peer sub-verbs never reach here.
base::Result<void> handle_session_archive(const store::SessionAction& action, store::BriselStore& store, bool json);

}  // namespace brisel::cli
