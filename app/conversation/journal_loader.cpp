#include "app/conversation/journal_loader.hpp"

#include <algorithm>
#include <utility>

#include "app/conversation/content_extraction.hpp"
#include "app/conversation/json_access.hpp"
#include "app/conversation/text_util.hpp"
#include "journal/journal_reader.hpp"

namespace velinto::conversation {

LoadedJournal loadJournal(std::string_view fileText, const SessionKey& key) {
  LoadedJournal out{Store(key), 0, {}};
  // Only the part writers have finished: a half-written last line is not an entry yet.
  fileText = fileText.substr(0, kc::journal::complete_size(fileText));
  // One row and one or two index entries per line, roughly: reserve once.
  const auto lines = static_cast<std::size_t>(std::count(fileText.begin(), fileText.end(), '\n'));
  out.store.rows.reserve(lines + lines / 2);
  out.store.rowIndex.reserve(lines + lines / 2);
  out.store.committed.reserve(lines);
  bool first = true;
  kc::journal::for_each_line(fileText, [&](const kc::journal::Line& line) {
    auto note = [&](const std::string& why) { out.notes.push_back("line at " + std::to_string(line.offset) + ": " + why); };
    std::string error;
    if (first) {  // the header line, when the file has one
      first = false;
      kc::journal::Envelope envelope;
      if (kc::journal::read_envelope(line.text, envelope, error) && envelope.type == "session") return true;
    }
    kc::Json entry;
    if (!kc::parse_json(line.text, entry, error)) {
      note(error);
      return true;
    }
    if (auto why = out.store.merge(entry)) {
      note(*why);
      return true;
    }
    ++out.entries;
    const kc::Json* message = json::obj(&entry, "message");
    const std::string* role = json::str(message, "role");
    if (!role || *role != "assistant") return true;
    std::vector<std::pair<std::string, ToolCall>> calls;
    for (const auto& c : toolCalls(message)) {
      ToolCall call;
      call.name = c.name;
      call.arguments = c.arguments;
      if (c.parentId) {
        std::string parent = trimmed(*c.parentId);
        if (!parent.empty()) call.parentToolCallId = std::move(parent);
      }
      call.phase = ToolPhase::requested;
      calls.emplace_back(c.id, std::move(call));
    }
    out.store.adoptTools(calls, *json::str(&entry, "id"));
    return true;
  });
  out.store.didMutateExistingRow = false;
  out.store.earliestMutatedIndex = SIZE_MAX;
  return out;
}

}  // namespace velinto::conversation
