#include "testing/endpoint/wire.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <ctime>

namespace testbed::endpoint {

namespace json = boost::json;

int estimate_tokens(std::size_t chars) { return static_cast<int>(chars / 4 + 1); }

namespace {

std::atomic<unsigned> g_next_id{1};
std::string next_id(std::string_view prefix) {
  return std::string(prefix) + "scripted" + std::to_string(g_next_id++);
}

// Text of a content value: a string, or a list of parts with "text" (any part type).
std::string content_text(const json::value& content) {
  if (content.is_string()) return std::string(content.get_string());
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content.get_array()) {
      if (!part.is_object()) continue;
      if (auto* t = part.get_object().if_contains("text"); t && t->is_string()) {
        if (!out.empty()) out += "\n";
        out += t->get_string();
      } else if (auto* c = part.get_object().if_contains("content")) {
        out += content_text(*c);
      }
    }
  }
  return out;
}

std::string str_field(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return {};
}

void summarize_anthropic(const json::object& body, RequestSummary& s) {
  auto* messages = body.if_contains("messages");
  if (!messages || !messages->is_array()) throw std::invalid_argument("messages must be a list");
  bool newest = true;
  const auto& list = messages->get_array();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!it->is_object()) continue;
    const auto& m = it->get_object();
    auto role = str_field(m, "role");
    if (role == "system") continue;  // Claude Code puts its environment here
    const json::value* content = m.if_contains("content");
    bool tool_result = false;
    std::string result_text;
    if (role == "user" && content && content->is_array()) {
      for (const auto& block : content->get_array()) {
        if (block.is_object() && str_field(block.get_object(), "type") == "tool_result") {
          tool_result = true;
          if (auto* c = block.get_object().if_contains("content")) result_text = content_text(*c);
        }
      }
    }
    if (newest) {
      newest = false;
      s.ends_with_tool_result = tool_result;
      s.tool_result_text = result_text;
    }
    if (role == "user" && content) {
      std::string text;
      if (content->is_string()) {
        text = content->get_string();
      } else if (content->is_array()) {
        for (const auto& block : content->get_array()) {
          if (block.is_object() && str_field(block.get_object(), "type") == "text") {
            if (!text.empty()) text += "\n";
            text += str_field(block.get_object(), "text");
          }
        }
      }
      if (!text.empty()) {
        s.last_user_text = text;
        break;
      }
    }
  }
  if (auto* tools = body.if_contains("tools"); tools && tools->is_array()) {
    for (const auto& t : tools->get_array()) {
      if (t.is_object()) s.tool_names.push_back(str_field(t.get_object(), "name"));
    }
  }
}

void summarize_chat(const json::object& body, RequestSummary& s) {
  auto* messages = body.if_contains("messages");
  if (!messages || !messages->is_array()) throw std::invalid_argument("messages must be a list");
  const auto& list = messages->get_array();
  bool newest = true;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!it->is_object()) continue;
    const auto& m = it->get_object();
    auto role = str_field(m, "role");
    if (role == "system" || role == "developer") continue;
    const json::value* content = m.if_contains("content");
    if (newest) {
      newest = false;
      s.ends_with_tool_result = role == "tool";
      if (s.ends_with_tool_result && content) s.tool_result_text = content_text(*content);
    }
    if (role == "user" && content) {
      s.last_user_text = content_text(*content);
      break;
    }
  }
  if (auto* so = body.if_contains("stream_options"); so && so->is_object()) {
    if (auto* u = so->get_object().if_contains("include_usage"); u && u->is_bool()) s.include_usage = u->get_bool();
  }
  if (auto* tools = body.if_contains("tools"); tools && tools->is_array()) {
    for (const auto& t : tools->get_array()) {
      if (!t.is_object()) continue;
      if (auto* f = t.get_object().if_contains("function"); f && f->is_object()) {
        s.tool_names.push_back(str_field(f->get_object(), "name"));
      }
    }
  }
}

void summarize_responses(const json::object& body, RequestSummary& s) {
  const json::value* input = body.if_contains("input");
  if (!input) throw std::invalid_argument("input is missing");
  if (input->is_string()) {
    s.last_user_text = input->get_string();
  } else if (input->is_array()) {
    const auto& list = input->get_array();
    bool newest = true;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (!it->is_object()) continue;
      const auto& item = it->get_object();
      auto type = str_field(item, "type");
      auto role = str_field(item, "role");
      if (role == "system" || role == "developer") continue;
      if (newest) {
        newest = false;
        s.ends_with_tool_result = type == "function_call_output" || type == "custom_tool_call_output";
        if (s.ends_with_tool_result) {
          if (auto* o = item.if_contains("output")) s.tool_result_text = content_text(*o);
        }
      }
      if (role == "user") {
        if (auto* c = item.if_contains("content")) {
          s.last_user_text = content_text(*c);
          break;
        }
      }
    }
  } else {
    throw std::invalid_argument("input must be a string or a list");
  }
  if (auto* tools = body.if_contains("tools"); tools && tools->is_array()) {
    for (const auto& t : tools->get_array()) {
      if (t.is_object()) {
        auto name = str_field(t.get_object(), "name");
        if (!name.empty()) s.tool_names.push_back(name);
      }
    }
  }
}

}  // namespace

base::Result<RequestSummary> summarize(Api api, std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Error{"invalid_request", "The request body is not valid JSON: " + ec.message() + "."};
  if (!v.is_object()) return base::Error{"invalid_request", "The request body must be a JSON object."};
  const auto& body = v.get_object();
  RequestSummary s;
  s.api = api;
  s.input_chars = text.size();
  s.model = str_field(body, "model");
  if (auto* st = body.if_contains("stream"); st && st->is_bool()) s.stream = st->get_bool();
  try {
    switch (api) {
      case Api::anthropic: summarize_anthropic(body, s); break;
      case Api::chat: summarize_chat(body, s); break;
      case Api::responses: summarize_responses(body, s); break;
    }
  } catch (const std::exception& e) {
    return base::Error{"invalid_request", std::string("The request is not valid: ") + e.what() + "."};
  }
  return s;
}

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

Usage usage_of(const RequestSummary& r, const Reply& reply) {
  if (reply.usage) return *reply.usage;
  std::size_t out_chars = joined(reply.text).size() + reply.reasoning.size();
  for (const auto& c : reply.tool_calls) out_chars += c.arguments.size() + c.name.size();
  return Usage{estimate_tokens(r.input_chars), estimate_tokens(out_chars)};
}

json::value parse_or_empty(const std::string& args) {
  boost::system::error_code ec;
  auto v = json::parse(args, ec);
  if (ec || !v.is_object()) return json::object();
  return v;
}

// ---------------------------------------------------------------- Anthropic Messages

WireReply render_anthropic(const RequestSummary& r, Reply reply) {
  for (auto& c : reply.tool_calls) {
    if (c.id.empty()) c.id = next_id("toolu_");
  }
  Usage u = usage_of(r, reply);
  std::string id = next_id("msg_");
  std::string stop = !reply.stop_reason.empty() ? reply.stop_reason
                     : reply.tool_calls.empty() ? "end_turn"
                                                : "tool_use";
  std::string text = joined(reply.text);
  WireReply w;
  if (!r.stream) {
    json::array content;
    if (!reply.reasoning.empty()) {
      content.push_back({{"type", "thinking"}, {"thinking", reply.reasoning}, {"signature", "scripted"}});
    }
    if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
    for (const auto& c : reply.tool_calls) {
      content.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", parse_or_empty(c.arguments)}});
    }
    json::object msg{{"id", id},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", r.model},
                     {"content", std::move(content)},
                     {"stop_reason", stop},
                     {"stop_sequence", nullptr},
                     {"usage", {{"input_tokens", u.input_tokens}, {"output_tokens", u.output_tokens}}}};
    w.body = json::serialize(msg);
    return w;
  }
  auto add = [&](std::string_view name, json::object data) {
    json::object o{{"type", name}};  // "type" first, as the APIs send it
    for (auto& kv : data) o[kv.key()] = std::move(kv.value());
    w.events.push_back({std::string(name), json::serialize(o)});
  };
  add("message_start",
      {{"message",
        {{"id", id},
         {"type", "message"},
         {"role", "assistant"},
         {"model", r.model},
         {"content", json::array()},
         {"stop_reason", nullptr},
         {"stop_sequence", nullptr},
         {"usage", {{"input_tokens", u.input_tokens}, {"output_tokens", 1}}}}}});
  add("ping", {});
  int index = 0;
  if (!reply.reasoning.empty()) {
    add("content_block_start",
        {{"index", index}, {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
    for (const auto& d : split_deltas(reply.reasoning)) {
      add("content_block_delta", {{"index", index}, {"delta", {{"type", "thinking_delta"}, {"thinking", d}}}});
    }
    add("content_block_delta", {{"index", index}, {"delta", {{"type", "signature_delta"}, {"signature", "scripted"}}}});
    add("content_block_stop", {{"index", index}});
    ++index;
  }
  if (!reply.text.empty()) {
    add("content_block_start", {{"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (const auto& d : reply.text) {
      add("content_block_delta", {{"index", index}, {"delta", {{"type", "text_delta"}, {"text", d}}}});
    }
    add("content_block_stop", {{"index", index}});
    ++index;
  }
  for (const auto& c : reply.tool_calls) {
    add("content_block_start",
        {{"index", index},
         {"content_block", {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", json::object()}}}});
    add("content_block_delta",
        {{"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", c.arguments}}}});
    add("content_block_stop", {{"index", index}});
    ++index;
  }
  add("message_delta", {{"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                        {"usage", {{"output_tokens", u.output_tokens}}}});
  add("message_stop", {});
  return w;
}

// ---------------------------------------------------------------- OpenAI chat completions

WireReply render_chat(const RequestSummary& r, Reply reply) {
  for (auto& c : reply.tool_calls) {
    if (c.id.empty()) c.id = next_id("call_");
  }
  Usage u = usage_of(r, reply);
  json::object usage{{"prompt_tokens", u.input_tokens},
                     {"completion_tokens", u.output_tokens},
                     {"total_tokens", u.input_tokens + u.output_tokens}};
  std::string id = next_id("chatcmpl-");
  auto created = static_cast<std::int64_t>(std::time(nullptr));
  std::string finish = !reply.stop_reason.empty() ? reply.stop_reason
                       : reply.tool_calls.empty() ? "stop"
                                                  : "tool_calls";
  WireReply w;
  if (!r.stream) {
    std::string text = joined(reply.text);
    json::object message{{"role", "assistant"}, {"content", text.empty() && !reply.tool_calls.empty() ? json::value(nullptr) : json::value(text)}};
    if (!reply.reasoning.empty()) message["reasoning_content"] = reply.reasoning;
    if (!reply.tool_calls.empty()) {
      json::array calls;
      for (const auto& c : reply.tool_calls) {
        calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
      }
      message["tool_calls"] = std::move(calls);
    }
    json::object body{{"id", id},
                      {"object", "chat.completion"},
                      {"created", created},
                      {"model", r.model},
                      {"choices", json::array{json::object{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}}},
                      {"usage", usage}};
    w.body = json::serialize(body);
    return w;
  }
  auto chunk = [&](json::object delta, json::value finish_reason) {
    json::object c{{"id", id},
                   {"object", "chat.completion.chunk"},
                   {"created", created},
                   {"model", r.model},
                   {"choices", json::array{json::object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}}}};
    w.events.push_back({"", json::serialize(c)});
  };
  chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  for (const auto& d : split_deltas(reply.reasoning)) chunk({{"reasoning_content", d}}, nullptr);
  for (const auto& d : reply.text) chunk({{"content", d}}, nullptr);
  int index = 0;
  for (const auto& c : reply.tool_calls) {
    chunk({{"tool_calls", json::array{json::object{{"index", index},
                                                   {"id", c.id},
                                                   {"type", "function"},
                                                   {"function", {{"name", c.name}, {"arguments", ""}}}}}}},
          nullptr);
    chunk({{"tool_calls", json::array{json::object{{"index", index}, {"function", {{"arguments", c.arguments}}}}}}}, nullptr);
    ++index;
  }
  chunk({}, json::value(finish));
  if (r.include_usage) {
    json::object c{{"id", id},         {"object", "chat.completion.chunk"}, {"created", created},
                   {"model", r.model}, {"choices", json::array()},          {"usage", usage}};
    w.events.push_back({"", json::serialize(c)});
  }
  w.events.push_back({"", "[DONE]"});
  return w;
}

// ---------------------------------------------------------------- OpenAI Responses

WireReply render_responses(const RequestSummary& r, Reply reply) {
  for (auto& c : reply.tool_calls) {
    if (c.id.empty()) c.id = next_id("call_");
  }
  Usage u = usage_of(r, reply);
  std::string id = next_id("resp_");
  auto created = static_cast<std::int64_t>(std::time(nullptr));
  std::string text = joined(reply.text);

  // The finished output items, as both the stream's output_item.done and the final
  // response carry them.
  json::array output;
  std::string reasoning_id = next_id("rs_"), message_id = next_id("msg_");
  if (!reply.reasoning.empty()) {
    output.push_back({{"id", reasoning_id},
                      {"type", "reasoning"},
                      {"summary", json::array{json::object{{"type", "summary_text"}, {"text", reply.reasoning}}}}});
  }
  if (!reply.text.empty()) {
    output.push_back({{"id", message_id},
                      {"type", "message"},
                      {"status", "completed"},
                      {"role", "assistant"},
                      {"content", json::array{json::object{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}}}});
  }
  std::vector<std::string> call_item_ids;
  for (const auto& c : reply.tool_calls) {
    call_item_ids.push_back(next_id("fc_"));
    json::object call{{"id", call_item_ids.back()},
                      {"type", "function_call"},
                      {"status", "completed"},
                      {"call_id", c.id},
                      {"name", c.name},
                      {"arguments", c.arguments}};
    if (!c.tool_namespace.empty()) call["namespace"] = c.tool_namespace;
    output.push_back(std::move(call));
  }
  json::object usage{{"input_tokens", u.input_tokens},
                     {"input_tokens_details", {{"cached_tokens", 0}}},
                     {"output_tokens", u.output_tokens},
                     {"output_tokens_details", {{"reasoning_tokens", 0}}},
                     {"total_tokens", u.input_tokens + u.output_tokens}};
  auto response = [&](std::string_view status, bool done) {
    return json::object{{"id", id},
                        {"object", "response"},
                        {"created_at", created},
                        {"status", status},
                        {"model", r.model},
                        {"output", done ? output : json::array()},
                        {"usage", done ? json::value(usage) : json::value(nullptr)}};
  };
  WireReply w;
  if (!r.stream) {
    w.body = json::serialize(response("completed", true));
    return w;
  }
  int seq = 0;
  auto add = [&](std::string_view name, json::object data) {
    json::object o{{"type", name}};
    for (auto& kv : data) o[kv.key()] = std::move(kv.value());
    o["sequence_number"] = seq++;
    w.events.push_back({std::string(name), json::serialize(o)});
  };
  add("response.created", {{"response", response("in_progress", false)}});
  add("response.in_progress", {{"response", response("in_progress", false)}});
  int index = 0;
  std::size_t item = 0;
  if (!reply.reasoning.empty()) {
    add("response.output_item.added",
        {{"output_index", index}, {"item", {{"id", reasoning_id}, {"type", "reasoning"}, {"summary", json::array()}}}});
    add("response.reasoning_summary_part.added",
        {{"item_id", reasoning_id}, {"output_index", index}, {"summary_index", 0}, {"part", {{"type", "summary_text"}, {"text", ""}}}});
    for (const auto& d : split_deltas(reply.reasoning)) {
      add("response.reasoning_summary_text.delta",
          {{"item_id", reasoning_id}, {"output_index", index}, {"summary_index", 0}, {"delta", d}});
    }
    add("response.reasoning_summary_text.done",
        {{"item_id", reasoning_id}, {"output_index", index}, {"summary_index", 0}, {"text", reply.reasoning}});
    add("response.reasoning_summary_part.done",
        {{"item_id", reasoning_id}, {"output_index", index}, {"summary_index", 0},
         {"part", {{"type", "summary_text"}, {"text", reply.reasoning}}}});
    add("response.output_item.done", {{"output_index", index}, {"item", output[item++]}});
    ++index;
  }
  if (!reply.text.empty()) {
    add("response.output_item.added",
        {{"output_index", index},
         {"item", {{"id", message_id}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"}, {"content", json::array()}}}});
    add("response.content_part.added",
        {{"item_id", message_id}, {"output_index", index}, {"content_index", 0},
         {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}}}});
    for (const auto& d : reply.text) {
      add("response.output_text.delta", {{"item_id", message_id}, {"output_index", index}, {"content_index", 0}, {"delta", d}});
    }
    add("response.output_text.done", {{"item_id", message_id}, {"output_index", index}, {"content_index", 0}, {"text", text}});
    add("response.content_part.done",
        {{"item_id", message_id}, {"output_index", index}, {"content_index", 0},
         {"part", {{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}}});
    add("response.output_item.done", {{"output_index", index}, {"item", output[item++]}});
    ++index;
  }
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& c = reply.tool_calls[i];
    add("response.output_item.added",
        {{"output_index", index},
         {"item", [&] {
            json::object added{{"id", call_item_ids[i]}, {"type", "function_call"}, {"status", "in_progress"},
                               {"call_id", c.id}, {"name", c.name}, {"arguments", ""}};
            if (!c.tool_namespace.empty()) added["namespace"] = c.tool_namespace;
            return added;
          }()}});
    add("response.function_call_arguments.delta", {{"item_id", call_item_ids[i]}, {"output_index", index}, {"delta", c.arguments}});
    add("response.function_call_arguments.done", {{"item_id", call_item_ids[i]}, {"output_index", index}, {"arguments", c.arguments}});
    add("response.output_item.done", {{"output_index", index}, {"item", output[item++]}});
    ++index;
  }
  add("response.completed", {{"response", response("completed", true)}});
  return w;
}

}  // namespace

WireReply render(const RequestSummary& request, const Reply& reply) {
  switch (request.api) {
    case Api::anthropic: return render_anthropic(request, reply);
    case Api::chat: return render_chat(request, reply);
    case Api::responses: return render_responses(request, reply);
  }
  return {};
}

std::string render_models(const std::vector<std::string>& models, bool anthropic_style) {
  json::array data;
  for (const auto& m : models) {
    if (anthropic_style) {
      data.push_back({{"type", "model"}, {"id", m}, {"display_name", m}, {"created_at", "2026-01-01T00:00:00Z"}});
    } else {
      data.push_back({{"id", m}, {"object", "model"}, {"created", 1767225600}, {"owned_by", "scripted-endpoint"}});
    }
  }
  if (anthropic_style) {
    json::object o{{"data", data},
                   {"has_more", false},
                   {"first_id", models.empty() ? json::value(nullptr) : json::value(models.front())},
                   {"last_id", models.empty() ? json::value(nullptr) : json::value(models.back())}};
    return json::serialize(o);
  }
  return json::serialize(json::object{{"object", "list"}, {"data", data}});
}

}  // namespace testbed::endpoint
