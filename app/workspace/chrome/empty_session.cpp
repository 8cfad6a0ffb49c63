#include "app/workspace/chrome/empty_session.hpp"

#include "app/native/session_index.hpp"

namespace velinto::workspace::chrome {

bool fileHasNoMessages(const std::filesystem::path& journal) {
  try {
    const auto session = native::NativeSessionStore::indexTail(journal, 8);
    for (const auto& entry : session.entries)
      if (entry.type == "message") return false;
    return true;
  } catch (...) {
    // Missing, not a regular file, no header, changed while read: not known to be empty.
    return false;
  }
}

}  // namespace velinto::workspace::chrome
