// Loads a whole session journal (Pi-compatible JSONL) into a Store, the way a snapshot of
// the live feed would: every entry line is merged in file order and the tool calls of
// assistant messages are adopted under their entry. Line framing and the entry envelope
// come from the native core's journal reader.
//
//   auto loaded = loadJournal(fileText, sessionKey);
//   for (const auto& note : loaded.notes) log(note);    // unusable lines, by line offset
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/conversation/store.hpp"

namespace velinto::conversation {

struct LoadedJournal {
  Store store;
  std::size_t entries = 0;          // entry lines merged (the header excluded)
  std::vector<std::string> notes;   // "line at <offset>: <why>" for lines that were skipped
};

LoadedJournal loadJournal(std::string_view fileText, const SessionKey& key);

}  // namespace velinto::conversation
