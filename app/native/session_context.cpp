#include "session_context.hpp"

#include <fcntl.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "file_status.hpp"
#include "journal_format.hpp"
#include "session_errors.hpp"

namespace velinto::native::NativeSessionStore {
namespace {

using kc::Json;

bool presentNotNull(const Json* v) { return v && !v->is_null(); }

// Reads each entry object at most once per call.
class EntryReader {
 public:
  EntryReader(int fd, const std::filesystem::path& file, const IndexedSession& s) : fd_(fd), file_(file), s_(s) {}
  const Json& get(const EntryIndex& e) {
    auto it = cache_.find(e.id);
    if (it == cache_.end()) it = cache_.emplace(e.id, readEntryObject(fd_, file_, s_, e)).first;
    return it->second;
  }

 private:
  int fd_;
  const std::filesystem::path& file_;
  const IndexedSession& s_;
  std::unordered_map<std::string, Json> cache_;
};

std::optional<std::string> messageRole(const EntryIndex& e, EntryReader& reader) {
  if (e.role) return e.role;
  const Json* message = lastMember(reader.get(e), "message");
  if (message) {
    if (const std::string* role = stringMember(*message, "role")) return *role;
  }
  return std::nullopt;
}


// Settles the thinking level and model one branch entry records.
void foldModelState(const EntryIndex& e, EntryReader& reader, SessionContext& ctx) {
  if (e.type == "thinking_level_change") {
    if (e.thinkingLevel) ctx.thinkingLevel = *e.thinkingLevel;
    else if (const std::string* level = stringMember(reader.get(e), "thinkingLevel")) ctx.thinkingLevel = *level;
  } else if (e.type == "model_change") {
    if (e.provider && e.modelId) {
      ctx.model = ModelSelection{*e.provider, *e.modelId};
    } else {
      const Json& obj = reader.get(e);
      const std::string* p = stringMember(obj, "provider");
      const std::string* m = stringMember(obj, "modelId");
      if (p && m) ctx.model = ModelSelection{*p, *m};
    }
  } else if (e.type == "message") {
    auto role = messageRole(e, reader);
    if (role && *role == "assistant" && !(ctx.model && ctx.model->provider == "kestrum-auto")) {
      if (e.provider && e.modelId) {
        ctx.model = ModelSelection{*e.provider, *e.modelId};
      } else if (const Json* message = lastMember(reader.get(e), "message")) {
        const std::string* p = stringMember(*message, "provider");
        const std::string* m = stringMember(*message, "model");
        if (p && m) ctx.model = ModelSelection{*p, *m};
      }
    }
  }
}

bool givesContextMessages(const std::string& type) {
  return type == "message" || type == "custom_message" || type == "branch_summary" || type == "compaction";
}

// The last context built for each of a few journals. A turn appends a handful of entries
// per step and rebuilds its context each time; with the last one in memory, the rebuild
// reads only the entries appended below the remembered leaf instead of the whole branch.
struct ContextMemo {
  std::int64_t dev = 0;
  std::uint64_t ino = 0;
  std::string leafId;
  std::int64_t leafOffset = 0;
  std::uint64_t leafChecksum = 0;
  std::int64_t completeBytes = 0;
  std::uint64_t branchDigest = 0;  // of each branch entry's offset and checksum, leaf to root
  std::unordered_set<std::string> editTargets;  // ids a kept context edit rewrites
  SessionContext context;
};

// A digest of where each entry of a branch lies and what its line holds, from the index
// alone: a journal rewritten below the remembered leaf gives another digest.
std::uint64_t branchDigest(const IndexedSession& s, const EntryIndex& leaf) {
  std::uint64_t digest = 1469598103934665603ull;
  std::size_t steps = 0;
  for (const EntryIndex* e = &leaf; e && steps <= s.entries.size(); ++steps) {
    digest = (digest ^ static_cast<std::uint64_t>(e->offset)) * 1099511628211ull;
    digest = (digest ^ e->checksum) * 1099511628211ull;
    e = e->parentId ? s.find(*e->parentId) : nullptr;
  }
  return digest;
}

constexpr std::size_t kMemoFiles = 8;
constexpr std::size_t kMemoLongestExtension = 512;

std::mutex memoLock;
std::list<ContextMemo>& memos() {
  static std::list<ContextMemo> list;  // most recently used first
  return list;
}

void remember(ContextMemo memo) {
  std::lock_guard<std::mutex> guard(memoLock);
  auto& list = memos();
  list.remove_if([&](const ContextMemo& m) { return m.dev == memo.dev && m.ino == memo.ino; });
  list.push_front(std::move(memo));
  while (list.size() > kMemoFiles) list.pop_back();
}

// The entries appended below the remembered leaf, oldest first; none when the memo cannot
// be extended (another branch, a compaction or context edit, an entry rewritten).
std::optional<std::vector<const EntryIndex*>> extensionOf(const ContextMemo& memo, const IndexedSession& s, std::size_t leafAt) {
  auto memoLeaf = s.byId.find(memo.leafId);
  if (memoLeaf == s.byId.end()) return std::nullopt;
  const EntryIndex& remembered = s.entries[memoLeaf->second];
  if (remembered.offset != memo.leafOffset || remembered.checksum != memo.leafChecksum) return std::nullopt;
  if (branchDigest(s, remembered) != memo.branchDigest) return std::nullopt;
  std::vector<const EntryIndex*> added;
  for (const EntryIndex* e = &s.entries[leafAt]; e != &remembered;) {
    if (added.size() == kMemoLongestExtension || e->offset < memo.completeBytes) return std::nullopt;
    if (e->type == "compaction" || e->type == "context_edit" || memo.editTargets.count(e->id)) return std::nullopt;
    added.push_back(e);
    if (!e->parentId) return std::nullopt;
    auto parent = s.byId.find(*e->parentId);
    if (parent == s.byId.end()) return std::nullopt;
    e = &s.entries[parent->second];
  }
  std::reverse(added.begin(), added.end());
  return added;
}
}  // namespace

std::vector<Json> entryToContextMessages(const Json& entry) {
  std::vector<Json> out;
  const std::string* type = stringMember(entry, "type");
  if (!type) return out;
  const Json timestamp = parseISOMillis(stringMember(entry, "timestamp"));
  if (*type == "message") {
    const Json* message = lastMember(entry, "message");
    if (!message || !message->is_object()) return out;
    Json m = *message;
    if (const std::string* role = stringMember(m, "role")) {
      const Json* content = lastMember(m, "content");
      if (!content || content->is_null()) {
        if (*role == "system") m.put("content", Json::string(""));
        else if (*role == "user" || *role == "assistant" || *role == "toolResult") m.put("content", Json::array());
      }
    }
    out.push_back(std::move(m));
  } else if (*type == "custom_message") {
    const std::string* customType = stringMember(entry, "customType");
    if (customType && *customType == "kestrum.instant") return out;
    const Json* details = lastMember(entry, "details");
    if (details && details->is_object()) {
      const Json* snapshot = lastMember(*details, "gateSnapshot");
      if (snapshot && snapshot->is_true()) return out;
    }
    Json m = Json::object();
    m.put("role", Json::string("custom"));
    const Json* content = lastMember(entry, "content");
    m.put("content", presentNotNull(content) ? *content : Json::array());
    m.put("timestamp", timestamp);
    for (const char* key : {"customType", "display", "details"}) {
      if (const Json* v = lastMember(entry, key); presentNotNull(v)) m.put(key, *v);
    }
    out.push_back(std::move(m));
  } else if (*type == "branch_summary") {
    const std::string* summary = stringMember(entry, "summary");
    if (!summary || summary->empty()) return out;
    Json m = Json::object();
    m.put("role", Json::string("branchSummary"));
    m.put("summary", Json::string_value(*summary));
    m.put("timestamp", timestamp);
    if (const Json* from = lastMember(entry, "fromId"); presentNotNull(from)) m.put("fromId", *from);
    out.push_back(std::move(m));
  } else if (*type == "compaction") {
    if (const Json* system = lastMember(entry, "systemMessage"); system && system->is_object()) out.push_back(*system);
    const std::string* summary = stringMember(entry, "summary");
    Json m = Json::object();
    m.put("role", Json::string("compactionSummary"));
    m.put("summary", Json::string_value(summary ? *summary : ""));
    m.put("timestamp", timestamp);
    if (const Json* tokens = lastMember(entry, "tokensBefore"); presentNotNull(tokens)) m.put("tokensBefore", *tokens);
    out.push_back(std::move(m));
  }
  return out;
}

SessionContext buildSessionContext(const std::filesystem::path& file, const IndexedSession& given,
                                   const LeafSelection& leaf) {
  IndexedSession full;
  const IndexedSession* s = &given;
  if (given.isTailOnly) {
    full = index(file);
    s = &full;
  }
  SessionContext ctx;
  if (leaf.kind == LeafSelection::Kind::empty || s->entries.empty()) return ctx;

  std::optional<std::string> leafId = leaf.kind == LeafSelection::Kind::current ? s->leafId : std::optional(leaf.id);
  std::size_t at = s->entries.size() - 1;
  if (leafId && !leafId->empty()) {
    if (auto it = s->byId.find(*leafId); it != s->byId.end()) at = it->second;
  }
  const std::string name = fileName(file);
  FileDescriptor fd(openNoFollow(file, O_RDONLY));
  if (!fd.valid()) throw CommandFailure("Could not open session file " + name + ".");
  auto st = fileStatus(fd.get());
  if (!st || !st->regular || st->dev != s->dev || st->ino != s->ino || st->size < s->completeBytes) {
    throw CommandFailure("Session file " + name + " changed. Refresh to reopen it.");
  }
  EntryReader reader(fd.get(), file, *s);
  const EntryIndex& leafEntry = s->entries[at];
  auto rememberContext = [&](const SessionContext& built, std::unordered_set<std::string> editTargets) {
    remember({s->dev, s->ino, leafEntry.id, leafEntry.offset, leafEntry.checksum, s->completeBytes, branchDigest(*s, leafEntry),
              std::move(editTargets), built});
  };

  // The remembered context of this journal, extended by what was appended below its leaf.
  std::optional<std::vector<const EntryIndex*>> added;
  std::unordered_set<std::string> rememberedEdits;
  {
    std::lock_guard<std::mutex> guard(memoLock);
    for (ContextMemo& memo : memos()) {
      if (memo.dev != s->dev || memo.ino != s->ino) continue;
      if ((added = extensionOf(memo, *s, at))) {
        // Taken out: a failure below must not leave a memo that looks current.
        ctx = std::move(memo.context);
        rememberedEdits = std::move(memo.editTargets);
        memo.leafId.clear();
      }
      break;
    }
  }
  if (added) {
    for (const EntryIndex* e : *added) {
      foldModelState(*e, reader, ctx);
      if (!givesContextMessages(e->type)) continue;
      for (Json& m : entryToContextMessages(reader.get(*e))) ctx.messages.push_back(std::move(m));
    }
    rememberContext(ctx, std::move(rememberedEdits));
    return ctx;
  }

  std::vector<const EntryIndex*> path;
  std::unordered_set<std::string> visited;
  for (const EntryIndex* e = &s->entries[at];;) {
    if (!visited.insert(e->id).second) throw CommandFailure("Session ancestry loops at " + e->id + ".");
    path.push_back(e);
    if (!e->parentId) break;
    auto it = s->byId.find(*e->parentId);
    if (it == s->byId.end()) break;
    e = &s->entries[it->second];
  }
  std::reverse(path.begin(), path.end());

  std::optional<std::size_t> compaction;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const EntryIndex& e = *path[i];
    if (e.type == "compaction") compaction = i;
    else foldModelState(e, reader, ctx);
  }

  std::vector<const EntryIndex*> kept;
  if (!compaction) {
    kept = path;
  } else {
    const EntryIndex& c = *path[*compaction];
    std::optional<std::string> firstKept = c.firstKeptEntryId;
    if (!firstKept) {
      if (const std::string* f = stringMember(reader.get(c), "firstKeptEntryId")) firstKept = *f;
    }
    kept.push_back(&c);
    std::optional<std::size_t> from;
    for (std::size_t i = 0; firstKept && i < *compaction; ++i) {
      if (path[i]->id == *firstKept) {
        from = i;
        break;
      }
    }
    for (std::size_t i = from.value_or(*compaction); i < *compaction; ++i) {
      const EntryIndex& e = *path[i];
      if (e.type == "message") {
        auto role = messageRole(e, reader);
        if (role && *role == "system") continue;
      }
      kept.push_back(&e);
    }
    for (std::size_t i = *compaction + 1; i < path.size(); ++i) kept.push_back(path[i]);
  }

  std::unordered_map<std::string, const EntryIndex*> edits;
  for (const EntryIndex* e : kept) {
    if (e->type != "context_edit") continue;
    if (const std::string* target = stringMember(reader.get(*e), "targetId")) edits[*target] = e;
  }

  for (std::size_t k = 0; k < kept.size(); ++k) {
    const EntryIndex& e = *kept[k];
    if (e.type == "compaction" && k != 0) continue;
    if (e.type != "message" && e.type != "custom_message" && e.type != "branch_summary" && e.type != "compaction") continue;
    std::vector<Json> messages = entryToContextMessages(reader.get(e));
    auto edit = edits.find(e.id);
    if (edit != edits.end()) {
      const Json* replacement = lastMember(reader.get(*edit->second), "replacement");
      if (!replacement || replacement->is_null()) continue;  // the edit removes the entry
      if (replacement->is_object()) {
        const Json* content = lastMember(*replacement, "content");
        for (Json& m : messages) {
          const std::string* role = stringMember(m, "role");
          if (!role) continue;
          if (*role == "toolResult") {
            if (const std::string* callId = stringMember(m, "toolCallId"); callId && !callId->empty()) {
              ctx.foldedToolResults[*callId] = m;
            }
          }
          if (*role == "user" || *role == "assistant" || *role == "toolResult") {
            while (m.remove("content")) {
            }
            if (content && content->is_string()) {
              Json block = Json::object();
              block.put("type", Json::string("text"));
              block.put("text", *content);
              Json blocks = Json::array();
              blocks.push(std::move(block));
              m.put("content", std::move(blocks));
            } else if (content) {
              m.put("content", *content);
            }
          }
        }
      }
    }
    for (Json& m : messages) ctx.messages.push_back(std::move(m));
  }
  std::unordered_set<std::string> editTargets;
  for (const auto& [target, edit] : edits) editTargets.insert(target);
  rememberContext(ctx, std::move(editTargets));
  return ctx;
}

}  // namespace velinto::native::NativeSessionStore
