#include "branch_pages.hpp"

#include <fcntl.h>

#include <algorithm>
#include <unordered_set>

#include "base/uuid.hpp"
#include "file_status.hpp"
#include "journal_format.hpp"
#include "session_errors.hpp"
#include "session_paths.hpp"

namespace velinto::native::NativeSessionStore {
namespace {

using kc::Json;

constexpr std::int64_t kPageBudget = 12 * 1024 * 1024;
constexpr std::int64_t kTargetPageBudget = 24 * 1024 * 1024;
constexpr std::size_t kMostEntriesWalked = 4000;
constexpr int kAncestorsBeforeTrustingATail = 120;

bool visibleBlock(const Json& block) {
  const std::string* type = block.is_object() ? stringMember(block, "type") : nullptr;
  if (!type) return false;
  if (*type == "image" || *type == "media") return true;
  if (*type != "text") return false;
  const std::string* text = stringMember(block, "text");
  return text && !trimmed(*text).empty();
}

// A user or assistant message with at least one block a reader sees.
bool isVisibleMessage(const EntryIndex& e, const std::string& line) {
  if (e.type != "message" || !e.role || (*e.role != "user" && *e.role != "assistant")) return false;
  Json doc;
  std::string error;
  if (!kc::parse_json(line, doc, error)) throw CommandFailure(error);
  const Json* message = doc.is_object() ? lastMember(doc, "message") : nullptr;
  const Json* content = message && message->is_object() ? lastMember(*message, "content") : nullptr;
  if (!content) return false;
  if (content->is_string()) return !trimmed(content->text).empty();
  if (!content->is_array()) return false;
  return std::any_of(content->items.begin(), content->items.end(), visibleBlock);
}

// One indexed line, checked against the index: inside the complete snapshot, same checksum.
std::string readLine(int fd, const std::string& name, const IndexedSession& session, const EntryIndex& e) {
  if (e.offset < 0 || e.length < 1 || e.offset + e.length > session.completeBytes) {
    throw CommandFailure("Session entry " + e.id + " lies outside the complete snapshot of " + name + ".");
  }
  std::string line(static_cast<std::size_t>(e.length), '\0');
  preadAll(fd, line.data(), line.size(), e.offset, name);
  if (e.checksum != 0 && lineChecksum(line) != e.checksum) {
    throw CommandFailure("Session entry " + e.id + " content changed in " + name + ".");
  }
  return line;
}

std::string compact(const Json& value) { return kc::write_json_utf8_safe(value); }

Json optionalText(const std::optional<std::string>& text) { return text ? Json::string_value(*text) : Json(); }

}  // namespace

std::string entryFrame(const std::string& type, const std::string& line) {
  std::string frame;
  frame.reserve(line.size() + type.size() + 24);
  frame += R"({"type":")";
  frame += type;
  frame += R"(","entry":)";
  frame += line;
  frame += "}\n";
  return frame;
}

BranchPage readBranchPage(const std::filesystem::path& file, const IndexedSession& session, int limit,
                          const std::optional<std::string>& beforeId, const std::optional<std::string>& untilTarget) {
  BranchPage page;
  std::optional<std::string> start = session.leafId;
  if (beforeId) {
    const EntryIndex* before = session.find(*beforeId);
    if (!before) return page;
    start = before->parentId;
  }
  if (!start) return page;

  const std::string name = fileName(file);
  FileDescriptor fd(openNoFollow(file, O_RDONLY));
  if (!fd.valid()) throw CommandFailure("Could not open session file " + name + ".");
  auto st = fileStatus(fd.get());
  if (!st || !st->regular || st->dev != session.dev || st->ino != session.ino || st->size < session.completeBytes) {
    throw CommandFailure("Session file " + name + " changed. Refresh to reopen it.");
  }

  int visibleNeeded = beforeId ? 0 : 2;
  std::int64_t taken = 0;
  std::unordered_set<std::string> walked;
  bool targetMet = !untilTarget || !session.find(*untilTarget);
  const std::int64_t budget = untilTarget ? kTargetPageBudget : kPageBudget;
  const EntryIndex* oldest = nullptr;
  for (std::optional<std::string> at = start; at;) {
    const EntryIndex* e = session.find(*at);
    if (!e) break;
    if (!walked.insert(e->id).second) throw CommandFailure("Session ancestry loops at " + e->id + ".");
    if (renderableTypes().count(e->type)) {
      if (visibleNeeded == 0 && taken > 0 && taken + e->length > budget) break;
      std::string line = readLine(fd.get(), name, session, *e);
      if (visibleNeeded > 0 && isVisibleMessage(*e, line)) --visibleNeeded;
      taken += e->length;
      page.lines.push_back(std::move(line));
    }
    oldest = e;
    if (untilTarget && e->id == *untilTarget) targetMet = true;
    if (!e->parentId) break;
    if (visibleNeeded > 0) {
      if (session.isTailOnly && !session.find(*e->parentId)) {
        IndexedSession full = index(file);
        return readBranchPage(file, full, limit, std::nullopt, std::nullopt);
      }
    } else if ((walked.size() >= static_cast<std::size_t>(std::max(limit, 0)) && targetMet) ||
               walked.size() >= kMostEntriesWalked) {
      break;
    }
    at = e->parentId;
  }
  std::reverse(page.lines.begin(), page.lines.end());
  if (oldest) {
    page.historyFirst = oldest->id;
    if (oldest->parentId) page.historyBefore = oldest->id;
  }
  return page;
}

RestoredBranchState restoredBranchState(const IndexedSession& session) {
  std::vector<const EntryIndex*> branch;
  std::unordered_set<std::string> seen;
  for (std::optional<std::string> at = session.leafId; at && seen.insert(*at).second;) {
    const EntryIndex* e = session.find(*at);
    if (!e) break;
    branch.push_back(e);
    at = e->parentId;
  }
  RestoredBranchState state;
  for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
    const EntryIndex& e = **it;
    if (e.type == "thinking_level_change" && e.thinkingLevel) {
      state.thinkingLevel = *e.thinkingLevel;
    } else if (e.type == "model_change" && e.provider && e.modelId) {
      state.model = ModelSelection{*e.provider, *e.modelId};
    } else if (e.type == "message" && e.role && *e.role == "assistant" && e.provider && e.modelId &&
               !(state.model && state.model->provider == "kestrum-auto")) {
      state.model = ModelSelection{*e.provider, *e.modelId};
    }
  }
  return state;
}

std::vector<std::string> restoredSnapshotFrames(const IndexedSession& session, const BranchPage& page) {
  std::vector<std::string> frames;
  frames.reserve(page.lines.size() + 3);
  Json begin = Json::object();
  begin.put("type", Json::string("snapshot_begin"));
  begin.put("sessionId", Json::string_value(session.sessionId));
  begin.put("leafId", optionalText(session.leafId));
  begin.put("historyPaging", Json::boolean_value(true));
  begin.put("historyBefore", optionalText(page.historyBefore));
  begin.put("historyFirst", optionalText(page.historyFirst));
  frames.push_back(compact(begin));
  for (const std::string& line : page.lines) frames.push_back(entryFrame("entry", line));
  frames.push_back("{\"type\":\"snapshot_end\"}\n");
  frames.push_back(std::string("{\"type\":\"closed\",\"reason\":\"") + (session.complete ? "saved" : "saved_incomplete") +
                   "\"}\n");
  return frames;
}

EarlierPage earlierPageFrames(const IndexedSession& indexed, const std::string& before,
                              const std::optional<std::string>& untilTargetId) {
  // A tail index serves while it holds the cursor, the target and enough of their ancestry.
  bool usable = !indexed.isTailOnly;
  if (!usable && (!untilTargetId || indexed.find(*untilTargetId)) && indexed.find(before)) {
    usable = true;
    std::optional<std::string> at = indexed.find(before)->parentId;
    for (int steps = 0; at && steps < kAncestorsBeforeTrustingATail; ++steps) {
      const EntryIndex* e = indexed.find(*at);
      if (!e) {
        usable = false;
        break;
      }
      at = e->parentId;
    }
  }
  EarlierPage out{{}, usable ? indexed : index(indexed.file)};
  BranchPage page = readBranchPage(out.indexed.file, out.indexed, kBranchPageEntries, before, untilTargetId);
  if (!page.historyFirst) throw CommandFailure("The earlier-history cursor is already at the start.");

  Json begin = Json::object();
  begin.put("type", Json::string("history_begin"));
  begin.put("id", Json::string_value(base::Uuid::v4().str_upper()));
  begin.put("before", Json::string_value(before));
  begin.put("first", Json::string_value(*page.historyFirst));
  out.frames.push_back(compact(begin));
  for (const std::string& line : page.lines) out.frames.push_back(entryFrame("history_entry", line));
  Json end = Json::object();
  end.put("type", Json::string("history_end"));
  end.put("id", Json::string_value(base::Uuid::v4().str_upper()));
  end.put("before", Json::string_value(before));
  end.put("historyBefore", optionalText(page.historyBefore));
  out.frames.push_back(compact(end));
  return out;
}

}  // namespace velinto::native::NativeSessionStore
