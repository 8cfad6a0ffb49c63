#include "app/transcript/tool_style.hpp"

#include <boost/json.hpp>

#include "app/conversation/text_util.hpp"
#include "app/transcript/graphemes.hpp"
#include "base/utf8.hpp"

namespace velinto::transcript {
namespace {

namespace json = boost::json;
using conversation::ToolCall;

struct Row {
  std::initializer_list<std::string_view> names;
  std::string_view label, symbol;
  ActionCategory category;
};

// Tools with a style of their own, matched in this order ("read" and "skill_manage" are
// decided apart, below).
const Row kRows[] = {
    {{"grep"}, "Search", "magnifyingglass", ActionCategory::search},
    {{"find", "ls"}, "Files", "folder", ActionCategory::search},
    {{"edit"}, "Edit", "pencil", ActionCategory::write},
    {{"write", "fast_write"}, "Write", "doc.badge.plus", ActionCategory::write},
    {{"codemode"}, "Batch", "terminal", ActionCategory::shell},
    {{"bash", "bashExecution", "gpu_lock_run"}, "Run", "terminal", ActionCategory::shell},
    {{"monitor", "monitor_status", "monitor_inspect", "monitor_kill", "monitor_recover", "monitor_gc", "monitor_kill_all"},
     "Monitor", "waveform.path.ecg", ActionCategory::other},
    {{"subagent", "agent_spawn", "agent_wait", "agent_status", "agent_steer", "agent_interrupt", "agent_list"},
     "Agent", "person.2", ActionCategory::agent},
    {{"workspace_read", "session_send", "session_reply", "session_messages", "sessions_list"}, "Session", "person.2",
     ActionCategory::agent},
    {{"memory_search"}, "Search memory", "magnifyingglass", ActionCategory::search},
    {{"session_search"}, "Search sessions", "magnifyingglass", ActionCategory::search},
    {{"memory_add"}, "Save memory", "square.and.arrow.down", ActionCategory::other},
    {{"memory_replace"}, "Update memory", "pencil", ActionCategory::other},
    {{"memory_remove"}, "Remove memory", "trash", ActionCategory::other},
    {{"skill_find", "skill_catalog"}, "Find skills", "magnifyingglass", ActionCategory::search},
    {{"skill_get", "skill_resource"}, "Read skill", "book", ActionCategory::read},
    {{"skill_load"}, "Load skill", "book", ActionCategory::read},
    {{"skill_run"}, "Run skill", "terminal", ActionCategory::shell},
    {{"skill_feedback"}, "Skill feedback", "text.bubble", ActionCategory::other},
    {{"image_generate", "image_edit"}, "Image", "photo", ActionCategory::media},
    {{"video_generate", "restrel_video", "restrel_configure"}, "Video", "film", ActionCategory::media},
    {{"vision", "media_inspect", "media_finish"}, "Inspect media", "photo", ActionCategory::media},
};

const Row kSkillActions[] = {
    {{"create"}, "Save skill", "square.and.arrow.down", ActionCategory::other},
    {{"patch", "replace"}, "Update skill", "pencil", ActionCategory::other},
    {{"delete"}, "Remove skill", "trash", ActionCategory::other},
    {{"inspect"}, "Inspect skill", "book", ActionCategory::read},
    {{"resolve"}, "Resolve skill", "arrow.triangle.merge", ActionCategory::other},
    {{"deactivate"}, "Deactivate skill", "pause", ActionCategory::other},
};

constexpr std::string_view kSymbols[] = {"doc.text", "pencil", "terminal", "magnifyingglass", "person.2", "photo",
                                         "wrench.and.screwdriver"};

// The digest's argument keys, most telling first.
constexpr std::string_view kDigestKeys[] = {"path", "filePath", "file_path", "command", "pattern", "glob",
                                            "query", "url", "code", "prompt", "message", "description",
                                            "name", "handle", "item_id", "session_id", "id"};

const Row* findRow(const Row* begin, const Row* end, std::string_view name) {
  for (const Row* r = begin; r != end; ++r) {
    for (auto n : r->names) {
      if (n == name) return r;
    }
  }
  return nullptr;
}

ToolStyle styleOf(const Row& r) { return {std::string(r.label), std::string(r.symbol), r.category}; }

// Parsed only when small: a huge argument text is shown raw instead. Depth is capped by
// the parser, so deeply nested input fails here and is shown raw too.
std::optional<json::object> parseObject(const std::string& text) {
  if (text.size() > ToolDigest::kMaxParsedBytes) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::optional<std::string> stringAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::string firstLine(std::string_view text) {
  const std::string head = firstGraphemes(text, 512).text;
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t end = head.find_first_of("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    if (!conversation::trimmed(line).empty()) return line;
    start = end + 1;
  }
  return {};
}

// Runs of white space (any Unicode white space) become one space; ends trimmed.
std::string collapsedWhiteSpace(std::string_view text) {
  std::string out;
  bool pendingSpace = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    auto cp = base::utf8::decode(text, i);
    if (!cp) {
      ++i;
      if (pendingSpace && !out.empty()) out += ' ';
      pendingSpace = false;
      out += "\xEF\xBF\xBD";
      continue;
    }
    if (isWhiteSpace(*cp)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !out.empty()) out += ' ';
    pendingSpace = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<ToolStyle> ToolStyle::of(const ToolCall& call) {
  const std::string name = conversation::trimmed(call.name);
  if (name.empty()) return std::nullopt;
  if (name == "read" || name == "fast_read") {
    const std::string digest = ToolDigest::summary(call);
    const bool skill = digest.size() >= 9 && digest.compare(digest.size() - 9, 9, "/SKILL.md") == 0;
    return skill ? ToolStyle{"Read skill", "book", ActionCategory::read} : ToolStyle{"Read", "doc.text", ActionCategory::read};
  }
  if (name == "skill_manage") {
    auto args = parseObject(call.arguments);
    auto action = args ? stringAt(*args, "action") : std::nullopt;
    if (!action) return std::nullopt;
    const Row* r = findRow(std::begin(kSkillActions), std::end(kSkillActions), *action);
    if (!r) return std::nullopt;
    return styleOf(*r);
  }
  if (const Row* r = findRow(std::begin(kRows), std::end(kRows), name)) return styleOf(*r);
  const ActionCategory category = categorize(name);
  return ToolStyle{name, std::string(kSymbols[static_cast<int>(category)]), category};
}

std::optional<std::vector<ToolArgument>> ToolDigest::arguments(const ToolCall& call) {
  auto object = parseObject(call.arguments);
  if (!object) return std::nullopt;
  std::vector<ToolArgument> out;
  for (const auto& member : *object) {
    ToolArgument a{std::string(member.key()), json::serialize(member.value()), std::nullopt};
    if (member.value().is_string()) a.text = std::string(member.value().as_string());
    out.push_back(std::move(a));
  }
  return out;
}

std::string ToolDigest::summary(const ToolCall& call) {
  std::optional<std::string> source;
  if (auto object = parseObject(call.arguments)) {
    for (auto key : kDigestKeys) {
      auto value = stringAt(*object, key);
      if (value && !value->empty()) {
        source = std::move(value);
        break;
      }
    }
    if (!source) {
      if (const json::value* selector = object->if_contains("selector"); selector && selector->is_object()) {
        source = stringAt(selector->as_object(), "uri");
      }
    }
    if (!source) source = stringAt(*object, "old_text");
    if (!source) source = stringAt(*object, "content");
  }
  if (!source) source = firstLine(call.arguments);
  const std::string line = collapsedWhiteSpace(firstGraphemes(*source, 512).text);
  if (line.empty()) return call.result ? "No arguments" : "No arguments yet";
  const GraphemePrefix shown = firstGraphemes(line, 160);
  return shown.cut ? shown.text + "\u2026" : shown.text;
}

}  // namespace velinto::transcript
