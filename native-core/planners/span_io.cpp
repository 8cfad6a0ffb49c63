// What a stretch of a branch did, read from the journal alone: files read and modified,
// edits, executions, new user input and tool calls; plus the codemode script scanner and
// the small label helpers the planner shares.
#include "context/context.hpp"
#include "planners/discipline.hpp"
#include "platform/platform.hpp"

namespace kc {

namespace {

bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool starts_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

const Json* path_argument(const Json* args) {
  if (!args || !args->is_object()) return nullptr;
  const Json* p = args->find("path");
  return p && p->is_string() ? p : nullptr;
}

// Length of a path key at j ("path", "\"path\"" or "'path'"), or 0.
std::size_t path_key_length(std::string_view t, std::size_t j) {
  if (starts_with(t.substr(j), "\"path\"") || starts_with(t.substr(j), "'path'")) return 6;
  if (starts_with(t.substr(j), "path") && (j == 0 || !is_ident(t[j - 1])) && j + 4 < t.size() && !is_ident(t[j + 4])) {
    return 4;
  }
  return 0;
}

}  // namespace

bool read_js_string_literal(std::string_view text, std::size_t pos, std::string& out, std::size_t& end) {
  if (pos >= text.size()) return false;
  char quote = text[pos];
  if (quote != '"' && quote != '\'' && quote != '`') return false;
  std::string value;
  std::size_t i = pos + 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      value += text[i + 1];
      i += 2;
      continue;
    }
    if (c == quote) {
      out = std::move(value);
      end = i + 1;
      return true;
    }
    if (quote == '`' && c == '$' && i + 1 < text.size() && text[i + 1] == '{') return false;
    if (c == '\n' || c == '\r') return false;
    value += c;
    ++i;
  }
  return false;
}

bool looks_like_file_path(std::string_view t) {
  if (t.size() < 3 || t.size() > 300) return false;
  if (t.find('\n') != std::string_view::npos || t.find('\r') != std::string_view::npos ||
      t.find("://") != std::string_view::npos) {
    return false;
  }
  if (t.find('/') != std::string_view::npos) return t.find("  ") == std::string_view::npos;
  std::size_t dot = t.rfind('.');
  if (dot == std::string_view::npos || dot < 1 || dot == t.size() - 1) return false;
  if (t.size() - dot > 8) return false;
  return t.find(' ') == std::string_view::npos;
}

CodemodeIO extract_codemode_io(std::string_view code) {
  CodemodeIO io;
  enum class Mode { None, Read, Write } mode = Mode::None;
  std::size_t j = 0;
  while (j < code.size()) {
    if (starts_with(code.substr(j), "tools.") && (j == 0 || !is_ident(code[j - 1]))) {
      std::size_t k = j + 6;
      while (k < code.size() && is_ident(code[k])) ++k;
      std::string_view name = code.substr(j + 6, k - (j + 6));
      if (name == "edit" || name == "write" || name == "fast_write") {
        io.has_write = true;
        mode = Mode::Write;
      } else if (name == "read" || name == "grep" || name == "find" || name == "ls" || name == "fast_read") {
        io.has_read = true;
        mode = Mode::Read;
      } else if (name == "bash") {
        io.has_bash = true;
        mode = Mode::None;
      } else {
        mode = Mode::None;
      }
      j = k;
      continue;
    }
    if (std::size_t key = path_key_length(code, j)) {
      std::size_t p = j + key;
      while (p < code.size() && is_ws(code[p])) ++p;
      if (p < code.size() && code[p] == ':') {
        ++p;
        while (p < code.size() && is_ws(code[p])) ++p;
        std::string value;
        std::size_t end = 0;
        if (p < code.size() && read_js_string_literal(code, p, value, end)) {
          std::string v = trim(value);
          if (looks_like_file_path(v)) (mode == Mode::Write ? io.written_files : io.read_files).insert(v);
          j = end;
          continue;
        }
      }
    }
    ++j;
  }
  if ((io.has_write || io.has_read) && io.read_files.empty() && io.written_files.empty()) {
    std::size_t k = 0;
    while (k < code.size()) {
      if (code[k] != '"' && code[k] != '\'') {
        ++k;
        continue;
      }
      std::string value;
      std::size_t end = 0;
      if (!read_js_string_literal(code, k, value, end)) {
        ++k;
        continue;
      }
      std::string v = trim(value);
      std::size_t slash = v.rfind('/');
      std::size_t dot = v.rfind('.');
      bool qualifies = slash != std::string::npos && dot != std::string::npos && looks_like_file_path(v) &&
                       dot > slash + 1 && v.size() - dot <= 7;
      if (qualifies) (io.has_write && !io.has_read ? io.written_files : io.read_files).insert(v);
      k = end;
    }
  }
  return io;
}

bool is_internal_custom_message(const Json& entry) {
  const Json* details = entry.find("details");
  if (details && details->is_object()) {
    const Json* snap = details->find("gateSnapshot");
    if (snap && snap->is_true()) return true;
  }
  const Json* ct = entry.find("customType");
  if (!ct || !ct->is_string()) return false;
  const std::string& t = ct->text;
  return t == "kestrum-context-nudge" || t == "kestrum-skill-recall" || t == "kestrum.work.continuation" ||
         starts_with(t, "kestrum.instant.") || starts_with(t, "kestrum.media");
}

bool is_read_only_tool_name(const std::string& name) {
  static const char* kReadOnly[] = {"read", "fast_read", "grep", "find", "ls", "obs_recall", "get_goal", "skill_find",
                                    "skill_get", "memory_search", "session_search", "list_active_workspaces",
                                    "sessions_list", "session_messages", "vision", "media_inspect", "media_finish",
                                    "tool_load", "tool_search", "monitor_status", "monitor_inspect", "gpu_lock_status"};
  std::string l = lowercase(name);
  for (const char* n : kReadOnly) {
    if (l == n) return true;
  }
  return false;
}

std::string short_file_label(const std::string& path) {
  std::size_t last = path.rfind('/');
  if (path.empty() || last == std::string::npos || last == path.size() - 1) return path;
  if (last > 0) {
    std::size_t prev = path.rfind('/', last - 1);
    if (prev != std::string::npos && path.size() - (prev + 1) <= 48) return path.substr(prev + 1);
  }
  return path.substr(last + 1);
}

std::string one_line_clean(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  bool last_space = false;
  std::size_t i = 0;
  while (i < text.size() && chars < max_chars) {
    char c = text[i];
    if (is_ws(c)) {
      if (!out.empty() && !last_space) {
        out += ' ';
        last_space = true;
        ++chars;
      }
      ++i;
      continue;
    }
    unsigned char lead = static_cast<unsigned char>(c);
    std::size_t len = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    if (i + len > text.size()) break;
    out.append(text.substr(i, len));
    last_space = false;
    ++chars;
    i += len;
  }
  return trim(out);
}

SpanIO collect_span_io(const std::vector<ResolvedEntry>& entries, std::uint64_t begin, std::uint64_t end) {
  SpanIO io;
  for (std::uint64_t pos = begin; pos < end && pos < entries.size(); ++pos) {
    const Json& e = entries[pos].entry;
    const Json* type = e.find("type");
    if (!type || !type->is_string()) continue;
    if (type->text == "custom_message") {
      if (is_internal_custom_message(e)) continue;
      std::string ct = string_field(e, "customType", "");
      if (ct == "kestrum-inbox" || ct == "kestrum.session.message.v1") io.has_user_input = true;
      continue;
    }
    if (type->text != "message") continue;
    const Json* msg = e.find("message");
    if (!msg || !msg->is_object()) continue;
    const Json* role = msg->find("role");
    if (!role || !role->is_string()) continue;
    if (role->text == "user") {
      const Json* content = msg->find("content");
      std::string text = content ? trim(content_text(content)) : std::string();
      if (!text.empty() && !starts_with(text, "Skill recall after compaction.")) io.has_user_input = true;
      continue;
    }
    if (role->text != "assistant") continue;
    const Json* content = msg->find("content");
    if (!content || !content->is_array()) continue;
    for (const Json& part : content->items) {
      if (!part.is_object() || string_field(part, "type", "") != "toolCall") continue;
      ++io.tool_calls;
      std::string lname = lowercase(string_field(part, "name", "tool"));
      const Json* args = part.find("arguments");
      if (lname == "read" || lname == "fast_read") {
        const Json* p = path_argument(args);
        if (p && looks_like_file_path(p->text)) io.read_files.insert(p->text);
      } else if (lname == "edit" || lname == "write" || lname == "fast_write") {
        io.has_edit = io.has_execution = true;
        const Json* p = path_argument(args);
        if (p && looks_like_file_path(p->text)) io.modified_files.insert(p->text);
      } else if (lname == "codemode") {
        const Json* code = args && args->is_object() ? args->find("code") : nullptr;
        if (code && code->is_string()) {
          CodemodeIO c = extract_codemode_io(code->text);
          io.read_files.insert(c.read_files.begin(), c.read_files.end());
          io.modified_files.insert(c.written_files.begin(), c.written_files.end());
          if (c.has_write) io.has_edit = io.has_execution = true;
          if (c.has_bash) io.has_execution = true;
        }
      } else if (!is_read_only_tool_name(lname)) {
        io.has_execution = true;
      }
    }
  }
  return io;
}

}  // namespace kc
