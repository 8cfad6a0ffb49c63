#include "runtime/transcript.hpp"

#include <cctype>
#include <cstdio>
#include <deque>
#include <unordered_map>

#include "runtime/util.hpp"

namespace velinto_rt {

namespace {

std::string hex8(std::uint64_t line) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(line));
  return buf;
}

// At most `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

std::optional<std::string> line_timestamp(const json::value& v) {
  if (auto t = as_string(member(v, "timestamp"))) return t;
  return as_string(member(v, "created_at"));
}

std::optional<TranscriptEvent> finish_event(std::string role, std::string text,
                                            std::optional<std::string> ts) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  if (role == "user" && is_injected_user_text(text)) return std::nullopt;
  return TranscriptEvent{std::move(role), first_chars(text, 24000), std::move(ts)};
}

std::optional<TranscriptEvent> role_message(const json::value* msg, std::optional<std::string> ts) {
  std::string role = text_or(member(msg, "role"));
  if (role != "assistant" && role != "user") return std::nullopt;
  return finish_event(role, content_text(member(msg, "content")), std::move(ts));
}

TranscriptEntry plain_entry(std::uint64_t line, std::string role, std::string text,
                            std::optional<std::string> ts) {
  TranscriptEntry e;
  e.id = hex8(line);
  e.role = std::move(role);
  e.text = std::move(text);
  e.timestamp = std::move(ts);
  e.line = line;
  return e;
}

bool all_upper(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

}  // namespace

bool is_injected_user_text(std::string_view text) {
  for (const char* p : {"<environment_context>", "<user_instructions>", "# AGENTS.md instructions",
                        "<permissions instructions>", "<kestrum_", "<brisel_grounding", "<turn_aborted>"})
    if (text.rfind(p, 0) == 0) return true;
  return false;
}

std::string extract_tag_body(std::string_view text, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  auto o = text.find(open);
  auto c = text.find(close);
  if (o == std::string_view::npos || c == std::string_view::npos || o >= c) return std::string(text);
  auto start = o + open.size();
  if (start > c) return std::string(text);
  return std::string(text.substr(start, c - start));
}

std::string content_text(const json::value* v) {
  if (!v) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (!v->is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& block : v->get_array()) {
    std::string type = text_or(member(block, "type"));
    if (type != "text" && type != "input_text" && type != "output_text") continue;
    auto t = as_string(member(block, "text"));
    if (!t) continue;
    out += (first ? "" : "\n") + *t;
    first = false;
  }
  return out;
}

std::string tool_result_text(const json::value* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_array()) return content_text(v);
  if (v->is_object()) {
    if (const auto* o = member(*v, "output")) return tool_result_text(o);
    if (const auto* c = member(*v, "content")) return tool_result_text(c);
  }
  return compact(*v);
}

bool reports_nonzero_exit_code(std::string_view text) {
  // First match of (?m)(?:^Exit code:|exited with code)\s*(-?\d+).
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t after = std::string_view::npos;
    bool line_start = i == 0 || text[i - 1] == '\n';
    if (line_start && text.compare(i, 10, "Exit code:") == 0) after = i + 10;
    else if (text.compare(i, 16, "exited with code") == 0) after = i + 16;
    if (after == std::string_view::npos) continue;
    while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after]))) ++after;
    std::size_t num = after;
    if (num < text.size() && text[num] == '-') ++num;
    std::size_t digits = num;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == num) continue;  // no number here: the pattern does not match at i
    try {
      long long code = std::stoll(std::string(text.substr(after, digits - after)));
      return code != 0;
    } catch (...) {
      return false;  // overflow
    }
  }
  return false;
}

std::optional<TranscriptEvent> parse_transcript_entry(const json::value& v) {
  auto ts = line_timestamp(v);
  const auto* type_v = member(v, "type");
  if (!type_v || !type_v->is_string()) {
    std::string role = text_or(member(v, "role"));
    if (role == "assistant")
      return finish_event("assistant", content_text(member(member(v, "message"), "content")), ts);
    if (role != "user") return std::nullopt;
    std::string text = content_text(member(member(v, "message"), "content"));
    auto o = text.find("<timestamp>");
    if (o != std::string::npos) {
      auto c = text.find("</timestamp>", o);
      if (c != std::string::npos) text.erase(o, c + 12 - o);
    }
    return finish_event("user", extract_tag_body(text, "user_query"), ts);
  }
  std::string type(type_v->get_string());
  if (type == "user" || type == "assistant" || type == "message") {
    if (type != "message" && is_true(member(v, "isMeta"))) return std::nullopt;
    return role_message(member(v, "message"), ts);
  }
  if (type == "response_item") {
    const auto* payload = member(v, "payload");
    if (text_or(member(payload, "type")) != "message") return std::nullopt;
    return role_message(payload, ts);
  }
  if (type == "USER_INPUT") {
    auto content = as_string(member(v, "content"));
    if (!content) return std::nullopt;
    return finish_event("user", extract_tag_body(*content, "USER_REQUEST"), ts);
  }
  if (type == "PLANNER_RESPONSE") {
    for (const char* k : {"response", "content", "text"})
      if (auto t = as_string(member(v, k))) return finish_event("assistant", *t, ts);
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<TranscriptEntry> read_transcript_entries(std::string_view text) {
  std::vector<TranscriptEntry> out;
  std::unordered_map<std::string, std::string> pending_calls;
  std::deque<std::pair<std::string, std::string>> pending_steps;
  std::uint64_t line_no = 0;
  for (std::string_view line : split_lines(text)) {
    std::uint64_t index = line_no++;
    auto parsed = parse_json_text(line);
    if (!parsed || !parsed->is_object()) continue;
    const json::value& v = *parsed;
    auto ts = line_timestamp(v);
    const auto* type_v = member(v, "type");
    std::string type = (type_v && type_v->is_string()) ? std::string(type_v->get_string()) : "";
    bool role_record = !type_v || !type_v->is_string() || type == "user" || type == "assistant";

    if (role_record) {
      if (is_true(member(v, "isMeta"))) continue;
      std::string role = text_or(member(v, "role"));
      if (!member(v, "role") || !member(v, "role")->is_string())
        role = text_or(member(member(v, "message"), "role"));
      const auto* content = member(member(v, "message"), "content");
      const json::array* blocks = (content && content->is_array()) ? &content->get_array() : nullptr;
      if (role == "assistant") {
        auto ev = parse_transcript_entry(v);
        TranscriptEntry e = plain_entry(index, "assistant", ev ? ev->text : "", ts);
        if (blocks) {
          std::size_t k = 0;
          for (const auto& b : *blocks) {
            if (text_or(member(b, "type")) != "tool_use" || !b.is_object()) continue;
            std::string name = text_or(member(b, "name"), "tool");
            auto id = as_string(member(b, "id"));
            std::string call_id = id ? *id : "cursor-" + std::to_string(index) + "-" + std::to_string(k);
            ++k;
            pending_calls[call_id] = name;
            const auto* input = member(b, "input");
            e.tool_calls.push_back({call_id, name, input ? compact(*input) : "null"});
          }
        }
        if (e.text.empty()) {
          if (e.tool_calls.empty()) continue;
          e.text = "[tool calls]";
        }
        out.push_back(std::move(e));
      } else if (role == "user") {
        if (blocks) {
          std::size_t k = 0;
          for (const auto& b : *blocks) {
            if (text_or(member(b, "type")) != "tool_result" || !b.is_object()) continue;
            ++k;
            auto use_id = as_string(member(b, "tool_use_id"));
            if (!use_id) continue;
            auto it = pending_calls.find(*use_id);
            if (it == pending_calls.end()) continue;
            TranscriptEntry e = plain_entry(index, "tool", tool_result_text(member(b, "content")), ts);
            e.id = hex8(index) + "." + std::to_string(k);
            e.tool_use_id = *use_id;
            e.tool_name = it->second;
            e.is_error = is_true(member(b, "is_error")) || reports_nonzero_exit_code(e.text);
            out.push_back(std::move(e));
          }
        }
        if (auto ev = parse_transcript_entry(v))
          out.push_back(plain_entry(index, ev->role, ev->text, ev->timestamp));
      }
      continue;
    }
    if (type == "USER_INPUT" || type == "SYSTEM_MESSAGE" || type == "CHECKPOINT") {
      if (auto ev = parse_transcript_entry(v))
        out.push_back(plain_entry(index, ev->role, ev->text, ev->timestamp));
      continue;
    }
    if (type == "PLANNER_RESPONSE") {
      std::string body;
      for (const char* k : {"response", "content", "text"})
        if (auto t = as_string(member(v, k))) {
          body = trim(*t);
          break;
        }
      TranscriptEntry e = plain_entry(index, "assistant", body, ts);
      std::string step;
      const auto* si = member(v, "step_index");
      if (si && si->is_string()) {
        step = std::string(si->get_string());
      } else if (auto n = as_i64(si); n && *n >= 0) {
        step = std::to_string(*n);
      } else if (si && si->is_uint64()) {
        step = std::to_string(si->get_uint64());
      } else {
        step = std::to_string(index);
      }
      if (const auto* calls = member(v, "tool_calls"); calls && calls->is_array()) {
        std::size_t i = 0;
        for (const auto& c : calls->get_array()) {
          std::string name = text_or(member(c, "name"), "tool");
          std::string id = "agy-" + step + "-" + std::to_string(i++);
          pending_steps.emplace_back(id, name);
          const auto* args = member(c, "args");
          e.tool_calls.push_back({id, name, args ? compact(*args) : "null"});
        }
      }
      out.push_back(std::move(e));
      continue;
    }
    if (type == "response_item") {
      const auto* payload = member(v, "payload");
      std::string ptype = text_or(member(payload, "type"));
      if (ptype == "function_call" || ptype == "custom_tool_call") {
        auto call_id = as_string(member(payload, "call_id"));
        auto name = as_string(member(payload, "name"));
        if (!call_id || !name) continue;
        std::string args;
        if (auto a = as_string(member(payload, "arguments"))) args = *a;
        else if (auto in = as_string(member(payload, "input"))) args = *in;
        else if (const auto* in_v = member(payload, "input")) args = compact(*in_v);
        else args = "null";
        pending_calls[*call_id] = *name;
        TranscriptEntry e = plain_entry(index, "assistant", "[tool calls]", ts);
        e.tool_calls.push_back({*call_id, *name, args});
        out.push_back(std::move(e));
      } else if (ptype == "function_call_output" || ptype == "custom_tool_call_output") {
        auto call_id = as_string(member(payload, "call_id"));
        if (!call_id) continue;
        auto it = pending_calls.find(*call_id);
        if (it == pending_calls.end()) continue;
        TranscriptEntry e = plain_entry(index, "tool", tool_result_text(member(payload, "output")), ts);
        e.tool_use_id = *call_id;
        e.tool_name = it->second;
        e.is_error = reports_nonzero_exit_code(e.text);
        out.push_back(std::move(e));
      } else if (auto ev = parse_transcript_entry(v)) {
        out.push_back(plain_entry(index, ev->role, ev->text, ev->timestamp));
      }
      continue;
    }
    if (all_upper(type)) {
      auto content = as_string(member(v, "content"));
      if (!content || pending_steps.empty()) continue;
      auto [id, name] = pending_steps.front();
      pending_steps.pop_front();
      TranscriptEntry e = plain_entry(index, "tool", *content, ts);
      e.tool_use_id = id;
      e.tool_name = name;
      std::string status = text_or(member(v, "status"));
      e.is_error = status == "FAILED" || status == "ERROR" || reports_nonzero_exit_code(*content);
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<TranscriptEntry> entries_after_line(const std::vector<TranscriptEntry>& entries,
                                                std::optional<std::uint64_t> after_line) {
  std::vector<TranscriptEntry> out;
  for (const auto& e : entries)
    if (!after_line || e.line > *after_line) out.push_back(e);
  return out;
}

json::object transcript_entry_to_json(const TranscriptEntry& e) {
  json::object o;
  o["id"] = e.id;
  o["role"] = e.role;
  o["text"] = e.text;
  json::array calls;
  for (const auto& c : e.tool_calls) calls.push_back(json::object{{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
  o["tool_calls"] = std::move(calls);
  o["timestamp"] = e.timestamp ? json::value(*e.timestamp) : json::value(nullptr);
  o["tool_use_id"] = e.tool_use_id ? json::value(*e.tool_use_id) : json::value(nullptr);
  o["tool_name"] = e.tool_name ? json::value(*e.tool_name) : json::value(nullptr);
  o["line"] = e.line;
  o["is_error"] = e.is_error;
  return o;
}

Result<json::value> transcript_verb(const std::vector<std::string>& pos,
                                    const std::map<std::string, std::string>& opt) {
  if (pos.empty()) return rt_error("usage", "transcript path is required");
  auto text = read_regular_file(pos[0]);
  if (!text) return text.error();
  std::optional<std::uint64_t> after;
  if (auto it = opt.find("after-line"); it != opt.end()) after = std::strtoull(it->second.c_str(), nullptr, 10);
  json::array list;
  for (const auto& e : entries_after_line(read_transcript_entries(*text), after))
    list.push_back(transcript_entry_to_json(e));
  json::object out;
  out["entries"] = std::move(list);
  return json::value(std::move(out));
}

}  // namespace velinto_rt
