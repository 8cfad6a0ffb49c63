#include "session_context.hpp"

#include <fcntl.h>

#include <algorithm>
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

  const std::string name = fileName(file);
  FileDescriptor fd(openNoFollow(file, O_RDONLY));
  if (!fd.valid()) throw CommandFailure("Could not open session file " + name + ".");
  auto st = fileStatus(fd.get());
  if (!st || !st->regular || st->dev != s->dev || st->ino != s->ino || st->size < s->completeBytes) {
    throw CommandFailure("Session file " + name + " changed. Refresh to reopen it.");
  }
  EntryReader reader(fd.get(), file, *s);

  std::optional<std::size_t> compaction;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const EntryIndex& e = *path[i];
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
    } else if (e.type == "compaction") {
      compaction = i;
    }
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
  return ctx;
}

}  // namespace velinto::native::NativeSessionStore
