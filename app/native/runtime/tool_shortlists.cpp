#include "tool_shortlists.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>

#include "anthropic_messages.hpp"
#include "journal_format.hpp"
#include "session_paths.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;

const std::set<std::string> kStopWords = {"the", "a",   "an", "and", "or", "to",  "of",   "in",
                                          "on",  "for", "with", "is", "are", "this", "that", "it"};

bool counts(const kc::Json& message, const char* key, bool wanted) {
  const kc::Json* v = lastMember(message, key);
  return v && v->is_bool() && v->is_true() == wanted;
}

}  // namespace

const std::set<std::string>& NSR::coreToolNames() {
  static const std::set<std::string> names = {"read",         "bash",       "edit",      "write",        "grep",
                                              "find",         "ls",         "obs_recall", "memory_search", "skill_find",
                                              "tool_load",    "task_handoff", "get_goal", "todo_update"};
  return names;
}

std::vector<ToolFamily> NSR::optionalToolFamilies(bool allowSubagent, const std::vector<std::string>& controlToolNames,
                                                  bool sandboxed) {
  std::vector<ToolFamily> f = {
      {"kestrum-work", "Goals and todos", {"get_goal", "create_goal", "update_goal", "todo_update"}},
      {"kestrum-memory", "Memory writes", {"memory_add", "memory_replace", "memory_remove"}},
      {"kestrum-skills", "Skill definitions", {"skill_get"}},
      {"kestrum-inbox", "Session messaging", {"sessions_list", "session_messages", "session_send", "session_reply"}},
      {"kestrum-media", "Image, video, vision", {"image_generate", "image_edit", "video_generate", "vision"}},
  };
  if (allowSubagent) {
    f.push_back({"kestrum-workers", "Child subagent", {"subagent"}});
    std::vector<std::string> control = controlToolNames;
    std::sort(control.begin(), control.end());
    f.push_back({"velinto-control", "Velinto tabs: list, read, message, open, close, move; GPU queue", control});
  }
  f.push_back({"kestrum-web", "Web extraction and Safari",
               sandboxed ? std::vector<std::string>{"web_fetch"} : std::vector<std::string>{"web_fetch", "safari_actions"}});
  f.push_back({"kestrum-host", "Mac host",
               sandboxed ? std::vector<std::string>{"gpu_lock_status"} : std::vector<std::string>{"gpu_lock_status", "gpu_lock_run"}});
  return f;
}

std::vector<std::string> NSR::declaredNamesFromToolLoadResult(const kc::Json& message) {
  std::string text;
  if (const kc::Json* content = lastMember(message, "content"); content && content->is_string()) {
    text = content->text;
  } else if (content && content->is_array()) {
    bool first = true;
    for (const kc::Json& block : content->items) {
      if (const std::string* t = stringMember(block, "text")) {
        text += (first ? "" : "\n") + *t;
        first = false;
      }
    }
  }
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = trimmed(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (line.rfind("Declared now:", 0) == 0) {
      std::string rest = line.substr(13);
      std::size_t from = 0;
      while (from <= rest.size()) {
        std::size_t comma = rest.find(',', from);
        std::string piece = trimmed(rest.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (!piece.empty()) names.push_back(piece);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return names;
}

std::set<std::string> NSR::loadedToolNames(const SessionContext& context) {
  std::set<std::string> loaded;
  std::map<std::string, std::vector<std::string>> pending;
  for (const kc::Json& m : context.messages) {
    const std::string* role = stringMember(m, "role");
    if (!role) continue;
    if (*role == "toolResult") {
      const std::string* callId = stringMember(m, "toolCallId");
      auto it = callId ? pending.find(*callId) : pending.end();
      if (it == pending.end()) continue;
      std::vector<std::string> requested = std::move(it->second);
      pending.erase(it);
      if (!counts(m, "isError", false) || counts(m, "interrupted", true) || counts(m, "cancelledBeforeStart", true)) continue;
      loaded.insert("tool_load");
      for (auto& n : declaredNamesFromToolLoadResult(m)) loaded.insert(n);
      for (const auto& raw : requested) {
        std::string n = trimmed(raw);
        if (n.empty()) continue;
        if (n.rfind("mcp__", 0) == 0 && n.substr(5).find("__") == std::string::npos) continue;  // a whole server
        loaded.insert(n);
      }
    } else if (*role == "assistant") {
      const kc::Json* content = lastMember(m, "content");
      if (!content || !content->is_array()) continue;
      for (const kc::Json& block : content->items) {
        const std::string* type = stringMember(block, "type");
        const std::string* name = stringMember(block, "name");
        if (!type || *type != "toolCall" || !name || name->empty()) continue;
        if (*name != "tool_load") {
          loaded.insert(*name);
          if (*name == "skill_find") loaded.insert("skill_get");
          continue;
        }
        const std::string* id = stringMember(block, "id");
        const kc::Json* args = lastMember(block, "arguments");
        const kc::Json* names = args ? lastMember(*args, "names") : nullptr;
        if (!id || id->empty() || !names || !names->is_array()) continue;
        std::vector<std::string> requested;
        bool allStrings = true;
        for (const kc::Json& n : names->items) {
          allStrings = allStrings && n.is_string();
          if (n.is_string()) requested.push_back(n.text);
        }
        if (allStrings) pending[*id] = std::move(requested);
      }
    }
  }
  return loaded;
}

std::set<std::string> NSR::tokenize(const std::string& text) {
  std::set<std::string> tokens;
  std::string current;
  std::int32_t letters = 0;
  auto flush = [&] {
    if (letters >= 3 && !kStopWords.count(current)) tokens.insert(current);
    current.clear();
    letters = 0;
  };
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && u_isalnum(c)) {
      UChar32 lower = u_tolower(c);
      char buffer[4];
      int32_t n = 0;
      UBool error = false;
      U8_APPEND(reinterpret_cast<uint8_t*>(buffer), n, 4, lower, error);
      if (!error) current.append(buffer, static_cast<std::size_t>(n));
      ++letters;
    } else {
      flush();
    }
  }
  flush();
  return tokens;
}

std::set<std::string> NSR::keywordToolShortlist(const std::string& prompt, const std::vector<ToolCandidate>& candidates,
                                                std::size_t topK) {
  const std::set<std::string> wanted = tokenize(prompt);
  if (wanted.empty()) return {};
  std::vector<std::pair<std::size_t, std::string>> scored;
  for (const auto& c : candidates) {
    std::string spaced = c.name;
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    std::set<std::string> tokens = tokenize(spaced);
    for (auto& t : tokenize(c.text)) tokens.insert(t);
    std::size_t score = 0;
    for (const auto& t : tokens) score += wanted.count(t);
    if (score > 0) scored.emplace_back(score, c.name);
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::set<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < topK; ++i) out.insert(scored[i].second);
  return out;
}

}  // namespace velinto::native
