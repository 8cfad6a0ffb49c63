// The errors of the native session store: every failure carries one whole sentence that
// the user sees unchanged.
//
//   try { store.append(...); }
//   catch (const CommittedEntryFailure& f) { reindex(); show(f.what()); }  // entry is in the file
//   catch (const CommandFailure& f) { show(f.what()); }                     // nothing written
#pragma once

#include <stdexcept>
#include <string>

#include "app/command/command_failure.hpp"

namespace velinto::native {

// An ordinary failure: nothing was changed. The app's one general error.
using command::CommandFailure;

// A journal append whose bytes reached the file, but whose durability or file identity
// could not be confirmed afterwards. The entry counts as written: re-read the journal
// rather than retrying.
class CommittedEntryFailure : public std::runtime_error {
 public:
  CommittedEntryFailure(std::string entryId, const std::string& message)
      : std::runtime_error(message), entryId(std::move(entryId)) {}
  std::string entryId;
  std::string message() const { return what(); }
};

}  // namespace velinto::native
