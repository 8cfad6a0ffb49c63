// The model context of one branch of a journal: its messages in the journal's own shape,
// the thinking level and model in force, and the tool results folded away by edits.
//
//   auto ctx = NativeSessionStore::buildSessionContext(s.file, s, LeafSelection::current());
//   for (const kc::Json& m : ctx.messages) send(m);
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "model_services.hpp"
#include "session_index.hpp"

namespace velinto::native {

struct SessionContext {
  std::vector<kc::Json> messages;
  std::string thinkingLevel = "off";
  std::optional<ModelSelection> model;
  std::map<std::string, kc::Json> foldedToolResults;
};

struct LeafSelection {
  enum class Kind { entry, current, empty };
  Kind kind = Kind::current;
  std::string id;
  static LeafSelection entry(std::string id) { return {Kind::entry, std::move(id)}; }
  static LeafSelection current() { return {Kind::current, {}}; }
  static LeafSelection empty() { return {Kind::empty, {}}; }
};

namespace NativeSessionStore {
// Throws CommandFailure: ancestry loops, the file cannot be opened or changed, an entry
// fails its checks.
SessionContext buildSessionContext(const std::filesystem::path& file, const IndexedSession& session,
                                   const LeafSelection& leaf);
// One entry object as context messages; never fails (malformed input gives none).
std::vector<kc::Json> entryToContextMessages(const kc::Json& entry);
}  // namespace NativeSessionStore

}  // namespace velinto::native
