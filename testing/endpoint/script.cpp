#include "testing/endpoint/script.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace testbed::endpoint {

namespace json = boost::json;

std::string_view api_name(Api api) {
  switch (api) {
    case Api::anthropic: return "anthropic";
    case Api::chat: return "chat";
    case Api::responses: return "responses";
  }
  return "";
}

std::optional<Api> api_from_name(std::string_view name) {
  if (name == "anthropic") return Api::anthropic;
  if (name == "chat") return Api::chat;
  if (name == "responses") return Api::responses;
  return std::nullopt;
}

bool Match::matches(const RequestSummary& r) const {
  if (api && *api != r.api) return false;
  if (!model.empty() && model != r.model) return false;
  if (!user_contains.empty() && r.last_user_text.find(user_contains) == std::string::npos) return false;
  if (tool_result && *tool_result != r.ends_with_tool_result) return false;
  return true;
}

Choice Script::choose(const RequestSummary& request) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < turns_.size(); ++i) {
    if (used_[i] || !turns_[i].match.matches(request)) continue;
    if (!turns_[i].repeat) used_[i] = true;
    Choice c{static_cast<int>(i), "script", {}, turns_[i].fault};
    c.reply = turns_[i].reply ? *turns_[i].reply : default_choice(request).reply;
    return c;
  }
  return default_choice(request);
}

std::vector<std::string> Script::models() const {
  std::lock_guard lock(mutex_);
  return models_;
}

std::vector<std::string> split_deltas(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t space = text.find(' ', start);
    std::size_t end = space == std::string_view::npos ? text.size() : space + 1;
    out.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

namespace {

std::string trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// Codex wraps command output in a header ("Chunk ID: ...\nOutput:\nhi\n"); keep the output.
std::string tool_output_text(std::string_view result) {
  auto at = result.rfind("Output:\n");
  if (at != std::string_view::npos && result.find("Process exited") != std::string_view::npos) {
    result = result.substr(at + 8);
  }
  return trim(result);
}

// The shell tools of the agents we run, with the arguments each expects.
struct ShellTool {
  const char* name;
  const char* arguments;
};
constexpr ShellTool kShellTools[] = {
    {"Bash", R"({"command":"echo hi"})"},         // Claude Code
    {"exec_command", R"({"cmd":"echo hi"})"},     // Codex
    {"bash", R"({"command":"echo hi"})"},         // Pi
    {"shell", R"({"command":["echo","hi"]})"},    // older Codex
};

}  // namespace

Choice default_choice(const RequestSummary& request) {
  Choice c;
  if (request.ends_with_tool_result) {
    c.why = "default: tool result";
    c.reply.text = split_deltas("Tool said: " + tool_output_text(request.tool_result_text));
    return c;
  }
  if (request.last_user_text.find("[tool]") != std::string::npos) {
    for (const auto& tool : kShellTools) {
      if (std::find(request.tool_names.begin(), request.tool_names.end(), tool.name) != request.tool_names.end()) {
        c.why = "default: tool call";
        c.reply.tool_calls.push_back({"", tool.name, tool.arguments, ""});
        return c;
      }
    }
    c.why = "default: no shell tool offered";
    c.reply.text = split_deltas("No shell tool was offered.");
    return c;
  }
  c.why = "default: greeting";
  c.reply.text = split_deltas("Hi from the fake model.");
  return c;
}

namespace {

struct ParseError {
  std::string message;
};

const json::object& as_object(const json::value& v, const std::string& where) {
  if (!v.is_object()) throw ParseError{where + " must be an object"};
  return v.get_object();
}

std::string as_string(const json::value& v, const std::string& where) {
  if (!v.is_string()) throw ParseError{where + " must be a string"};
  return std::string(v.get_string());
}

int as_int(const json::value& v, const std::string& where) {
  if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 1'000'000'000) return static_cast<int>(v.get_int64());
  if (v.is_uint64() && v.get_uint64() <= 1'000'000'000) return static_cast<int>(v.get_uint64());
  throw ParseError{where + " must be a whole number from 0 to 1000000000"};
}

void check_keys(const json::object& o, std::initializer_list<std::string_view> allowed, const std::string& where) {
  for (const auto& kv : o) {
    if (std::find(allowed.begin(), allowed.end(), kv.key()) == allowed.end()) {
      throw ParseError{where + " has an unknown key \"" + std::string(kv.key()) + "\""};
    }
  }
}

Match parse_match(const json::value& v, const std::string& where) {
  const auto& o = as_object(v, where);
  check_keys(o, {"api", "model", "user_contains", "tool_result"}, where);
  Match m;
  if (auto* a = o.if_contains("api")) {
    auto name = as_string(*a, where + ".api");
    m.api = api_from_name(name);
    if (!m.api) throw ParseError{where + ".api must be \"anthropic\", \"chat\" or \"responses\""};
  }
  if (auto* x = o.if_contains("model")) m.model = as_string(*x, where + ".model");
  if (auto* x = o.if_contains("user_contains")) m.user_contains = as_string(*x, where + ".user_contains");
  if (auto* x = o.if_contains("tool_result")) {
    if (!x->is_bool()) throw ParseError{where + ".tool_result must be true or false"};
    m.tool_result = x->get_bool();
  }
  return m;
}

Reply parse_reply(const json::value& v, const std::string& where) {
  const auto& o = as_object(v, where);
  check_keys(o, {"text", "reasoning", "tool_calls", "usage", "stop_reason"}, where);
  Reply r;
  if (auto* t = o.if_contains("text")) {
    if (t->is_string()) {
      r.text = split_deltas(t->get_string());
    } else if (t->is_array()) {
      for (const auto& d : t->get_array()) r.text.push_back(as_string(d, where + ".text[]"));
    } else {
      throw ParseError{where + ".text must be a string or a list of strings"};
    }
  }
  if (auto* x = o.if_contains("reasoning")) r.reasoning = as_string(*x, where + ".reasoning");
  if (auto* x = o.if_contains("stop_reason")) r.stop_reason = as_string(*x, where + ".stop_reason");
  if (auto* calls = o.if_contains("tool_calls")) {
    if (!calls->is_array()) throw ParseError{where + ".tool_calls must be a list"};
    for (const auto& c : calls->get_array()) {
      std::string w = where + ".tool_calls[]";
      const auto& co = as_object(c, w);
      check_keys(co, {"name", "arguments", "id", "namespace"}, w);
      ToolCall call;
      if (!co.contains("name")) throw ParseError{w + " needs a name"};
      call.name = as_string(co.at("name"), w + ".name");
      if (auto* id = co.if_contains("id")) call.id = as_string(*id, w + ".id");
      if (auto* ns = co.if_contains("namespace")) call.tool_namespace = as_string(*ns, w + ".namespace");
      if (auto* args = co.if_contains("arguments")) {
        call.arguments = args->is_string() ? std::string(args->get_string()) : json::serialize(*args);
      } else {
        call.arguments = "{}";
      }
      r.tool_calls.push_back(std::move(call));
    }
  }
  if (auto* u = o.if_contains("usage")) {
    const auto& uo = as_object(*u, where + ".usage");
    check_keys(uo, {"input_tokens", "output_tokens"}, where + ".usage");
    Usage usage;
    if (auto* x = uo.if_contains("input_tokens")) usage.input_tokens = as_int(*x, where + ".usage.input_tokens");
    if (auto* x = uo.if_contains("output_tokens")) usage.output_tokens = as_int(*x, where + ".usage.output_tokens");
    r.usage = usage;
  }
  return r;
}

Fault parse_fault(const json::value& v, const std::string& where) {
  const auto& o = as_object(v, where);
  check_keys(o, {"delay_first_ms", "delay_between_ms", "status", "body", "headers", "drop_after", "corrupt_after",
                 "corrupt_data"},
             where);
  Fault f;
  if (auto* x = o.if_contains("delay_first_ms")) f.delay_first_ms = as_int(*x, where + ".delay_first_ms");
  if (auto* x = o.if_contains("delay_between_ms")) f.delay_between_ms = as_int(*x, where + ".delay_between_ms");
  if (auto* x = o.if_contains("status")) {
    f.status = as_int(*x, where + ".status");
    if (f.status < 100 || f.status > 599) throw ParseError{where + ".status must be an HTTP status (100-599)"};
  }
  if (auto* x = o.if_contains("body")) f.body = x->is_string() ? std::string(x->get_string()) : json::serialize(*x);
  if (auto* x = o.if_contains("headers")) {
    for (const auto& kv : as_object(*x, where + ".headers")) {
      f.headers[std::string(kv.key())] = as_string(kv.value(), where + ".headers." + std::string(kv.key()));
    }
  }
  if (auto* x = o.if_contains("drop_after")) f.drop_after = as_int(*x, where + ".drop_after");
  if (auto* x = o.if_contains("corrupt_after")) f.corrupt_after = as_int(*x, where + ".corrupt_after");
  if (auto* x = o.if_contains("corrupt_data")) f.corrupt_data = as_string(*x, where + ".corrupt_data");
  return f;
}

}  // namespace

base::Result<std::vector<Turn>> parse_turns(std::string_view text, std::vector<std::string>* models) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return base::Error{"bad_script", "The script is not valid JSON: " + ec.message() + "."};
  try {
    const auto& o = as_object(root, "the script");
    check_keys(o, {"turns", "models"}, "the script");
    std::vector<Turn> turns;
    if (auto* list = o.if_contains("turns")) {
      if (!list->is_array()) throw ParseError{"turns must be a list"};
      int i = 0;
      for (const auto& t : list->get_array()) {
        std::string where = "turns[" + std::to_string(i++) + "]";
        const auto& to = as_object(t, where);
        check_keys(to, {"match", "reply", "fault", "repeat"}, where);
        Turn turn;
        if (auto* m = to.if_contains("match")) turn.match = parse_match(*m, where + ".match");
        if (auto* r = to.if_contains("reply")) turn.reply = parse_reply(*r, where + ".reply");
        if (auto* f = to.if_contains("fault")) turn.fault = parse_fault(*f, where + ".fault");
        if (auto* r = to.if_contains("repeat")) {
          if (!r->is_bool()) throw ParseError{where + ".repeat must be true or false"};
          turn.repeat = r->get_bool();
        }
        turns.push_back(std::move(turn));
      }
    }
    if (models) {
      models->clear();
      if (auto* list = o.if_contains("models")) {
        if (!list->is_array()) throw ParseError{"models must be a list"};
        for (const auto& m : list->get_array()) models->push_back(as_string(m, "models[]"));
      }
    }
    return turns;
  } catch (const ParseError& e) {
    return base::Error{"bad_script", "Bad script: " + e.message + "."};
  }
}

}  // namespace testbed::endpoint
