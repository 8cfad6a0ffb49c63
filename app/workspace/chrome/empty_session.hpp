// Whether a session journal holds no message yet, read through the native store's tail
// index (its last 8 entries). Anything the index cannot read counts as not empty, so an
// unreadable journal is never taken for an empty one. Reads the file: call it off the GUI
// thread.
//
//   if (fileHasNoMessages(journal)) offerToReuse(journal);
#pragma once

#include <filesystem>

namespace velinto::workspace::chrome {

bool fileHasNoMessages(const std::filesystem::path& journal);

}  // namespace velinto::workspace::chrome
