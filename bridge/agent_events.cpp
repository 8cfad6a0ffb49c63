#include "bridge/agent_events.hpp"

#include "bridge/request.hpp"

namespace bridge {

namespace {

uint64_t count_of(const json::value& obj, std::string_view key) {
  auto* m = get_member(obj, key);
  if (!m) return 0;
  if (m->is_uint64()) return m->get_uint64();
  if (m->is_int64()) return m->get_int64() < 0 ? 0 : static_cast<uint64_t>(m->get_int64());
  return 0;
}

uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void emit_text(AgentEventReader& r, const std::string& text, std::vector<Piece>& out) {
  if (text.empty()) return;
  r.text_emitted = true;
  out.push_back({Piece::text, text});
}
void emit_reasoning(const std::string& text, std::vector<Piece>& out) {
  if (!text.empty()) out.push_back({Piece::reasoning, text});
}

void rebuild(AgentEventReader& r) { r.usage = r.accumulator.build_usage_object(); }

bool apply_claude(AgentEventReader& r, const json::value& line, std::vector<Piece>& out) {
  if (auto sid = get_string(line, "session_id"); sid && !sid->empty()) r.conversation_id = *sid;
  auto type = get_string(line, "type").value_or("");
  if (type == "stream_event") {
    auto* ev = get_member(line, "event");
    if (!ev) return false;
    auto et = get_string(*ev, "type").value_or("");
    if (et == "message_delta") {
      if (auto* u = get_member(*ev, "usage"))
        if (auto n = get_uint(*u, "output_tokens")) {
          r.accumulator.update_output_tokens(*n);
          rebuild(r);
        }
    } else if (et == "message_start") {
      if (auto* msg = get_member(*ev, "message"))
        if (auto* u = get_member(*msg, "usage"); u && u->is_object()) {
          r.accumulator.record_model_call_usage(get_string(*msg, "id").value_or(""), claude_usage_counters(*u));
          rebuild(r);
        }
    } else if (et == "content_block_delta") {
      if (auto* d = get_member(*ev, "delta")) {
        auto dt = get_string(*d, "type").value_or("");
        if (dt == "thinking_delta") emit_reasoning(get_string(*d, "thinking").value_or(""), out);
        if (dt == "text_delta") emit_text(r, get_string(*d, "text").value_or(""), out);
      }
    }
    return false;
  }
  if (type == "assistant") {
    auto* msg = get_member(line, "message");
    if (!msg) return false;
    if (auto* u = get_member(*msg, "usage"); u && u->is_object()) {
      r.accumulator.record_model_call_usage(get_string(*msg, "id").value_or(""), claude_usage_counters(*u));
      rebuild(r);
    }
    if (auto* content = get_member(*msg, "content"); content && content->is_array())
      for (const auto& block : content->get_array())
        if (get_string(block, "type") == std::optional<std::string>("text"))
          if (auto t = get_string(block, "text"); t && !r.text_emitted) emit_text(r, *t, out);
    return false;
  }
  if (type == "result") {
    if (auto* u = get_member(line, "usage"); u && u->is_object()) {
      r.accumulator.raise_run_totals(claude_usage_counters(*u));
      rebuild(r);
    }
    auto subtype = get_string(line, "subtype").value_or("");
    if (get_bool_true(line, "is_error") || starts_with(subtype, "error")) {
      auto result = get_string(line, "result");
      if (result && !result->empty()) {
        r.error_message = *result;
      } else if (auto* errs = get_member(line, "errors"); errs && errs->is_array()) {
        std::string joined;
        for (const auto& e : errs->get_array())
          if (e.is_string()) joined += (joined.empty() ? "" : "; ") + std::string(e.get_string());
        r.error_message = joined;
      } else {
        r.error_message = "claude error (" + subtype + ")";
      }
      return true;
    }
    r.result_text = get_string(line, "result").value_or("");
    if (!r.result_text.empty() && !r.text_emitted) emit_text(r, r.result_text, out);
    return true;
  }
  return false;
}

bool apply_cursor(AgentEventReader& r, const json::value& line, std::vector<Piece>& out) {
  if (auto sid = get_string(line, "session_id"); sid && !sid->empty()) r.conversation_id = *sid;
  auto type = get_string(line, "type").value_or("");
  if (type == "result") {
    if (auto* u = get_member(line, "usage"); u && u->is_object()) r.usage = normalize_usage(*u);
    auto subtype = get_string(line, "subtype").value_or("");
    if (get_bool_true(line, "is_error") || (!subtype.empty() && subtype != "success")) {
      auto* e = get_member(line, "error");
      if (e && e->is_string())
        r.error_message = std::string(e->get_string());
      else if (!e && get_string(line, "result"))
        r.error_message = *get_string(line, "result");
      else
        r.error_message = "cursor status=" + subtype;
      return true;
    }
    r.result_text = get_string(line, "result").value_or("");
    if (!r.result_text.empty() && !r.text_emitted) emit_text(r, r.result_text, out);
    return true;
  }
  if (type == "assistant") {
    std::string content;
    if (auto* c = pointer(line, "/message/content")) {
      if (c->is_string()) content = std::string(c->get_string());
      else if (c->is_array()) content = join_text_parts(c->get_array());
    }
    if (content.empty()) return false;
    auto& a = r.cursor_answer;
    if (!a.empty() && a.size() <= content.size() && starts_with(content, a)) {
      std::string rest = content.substr(a.size());
      a = content;
      if (!rest.empty()) emit_text(r, rest, out);
    } else if (content != a) {
      a += content;
      r.text_emitted = true;
      emit_text(r, content, out);
    }
    return false;
  }
  if (type == "thinking") {
    const json::value* tv = get_member(line, "text");
    if (!tv) tv = get_member(line, "delta");
    if (!tv || !tv->is_string() || tv->get_string().empty()) return false;
    std::string t(tv->get_string());
    auto& rr = r.cursor_thinking;
    if (rr.empty() || t.size() < rr.size() || !starts_with(t, rr)) {
      rr += t;
      emit_reasoning(t, out);
    } else {
      std::string rest = t.substr(rr.size());
      rr = t;
      emit_reasoning(rest, out);
    }
  }
  return false;
}

bool apply_codex(AgentEventReader& r, const json::value& line, std::vector<Piece>& out) {
  auto type = get_string(line, "type").value_or("");
  if (type == "thread.started") {
    if (auto id = get_string(line, "thread_id"); id && !id->empty()) r.conversation_id = *id;
    return false;
  }
  if (type == "turn.completed") {
    if (auto* u = get_member(line, "usage"); u && u->is_object()) r.usage = normalize_usage(*u);
    // The turn completed: error items before it were warnings (Codex reports an unknown
    // model's metadata that way and answers anyway), not the turn's failure.
    r.error_message.reset();
    return true;
  }
  if (type == "item.started" || type == "item.updated" || type == "item.completed") {
    auto* item = get_member(line, "item");
    if (!item) return false;
    auto itype = get_string(*item, "type").value_or("");
    auto id = get_string(*item, "id").value_or("default");
    auto text = get_string(*item, "text").value_or("");
    if (itype == "error") {
      r.error_message = get_string(*item, "message").value_or("codex item error");
    } else if (itype == "reasoning") {
      if (auto d = item_text_delta(r.reasoning_items, id, text)) emit_reasoning(*d, out);
    } else if (itype == "agent_message") {
      if (auto d = item_text_delta(r.message_items, id, text)) emit_text(r, *d, out);
      if (type == "item.completed" && !text.empty()) r.result_text = text;
    }
    return false;
  }
  if (type == "error" || type == "turn.failed") {
    auto* e = get_member(line, "error");
    if (e && e->is_object() && get_string(*e, "message"))
      r.error_message = *get_string(*e, "message");
    else if (e && e->is_string())
      r.error_message = std::string(e->get_string());
    else if (auto m = get_string(line, "message"))
      r.error_message = *m;
    else
      r.error_message = "codex " + type;
    return true;
  }
  return false;
}

bool apply_agy(AgentEventReader& r, const json::value& line, std::vector<Piece>& out) {
  if (auto id = get_string(line, "conversation_id"); id && !id->empty()) r.conversation_id = *id;
  auto event = get_string(line, "event").value_or("");
  if (event == "error") {
    auto* e = get_member(line, "error");
    if (e && e->is_string())
      r.error_message = std::string(e->get_string());
    else if (!e && get_string(line, "message"))
      r.error_message = *get_string(line, "message");
    else
      r.error_message = "agy stream error";
    return true;
  }
  if (event == "result") {
    auto* res = get_member(line, "result");
    if (!res || !res->is_object()) return true;
    if (auto id = get_string(*res, "conversation_id"); id && !id->empty()) r.conversation_id = *id;
    if (auto* u = get_member(*res, "usage"); u && u->is_object()) {
      r.accumulator.raise_run_totals(agy_usage_counters(*u));
      rebuild(r);
    }
    auto status = get_string(*res, "status");
    if (status == std::optional<std::string>("SUCCESS")) {
      r.result_text = get_string(*res, "response").value_or("");
      if (!r.result_text.empty() && !r.text_emitted) emit_text(r, r.result_text, out);
      return true;
    }
    if (auto e = get_string(*res, "error"))
      r.error_message = *e;
    else
      r.error_message = "agy status=" + status.value_or("");
    return true;
  }
  if (event == "step_update") {
    auto* su = get_member(line, "step_update");
    if (!su) return false;
    if (auto id = get_string(*su, "conversation_id"); id && !id->empty()) r.conversation_id = *id;
    if (auto* u = get_member(*su, "usage"); u && u->is_object()) {
      auto* idx = get_member(*su, "step_index");
      r.accumulator.record_model_call_usage(idx ? json_text(*idx) : "", agy_usage_counters(*u));
      rebuild(r);
    }
    const json::value* th = get_member(*su, "thinking_delta");
    if (!th) th = get_member(*su, "thought_delta");
    if (th && th->is_string()) emit_reasoning(std::string(th->get_string()), out);
    if (get_string(*su, "step_type") == std::optional<std::string>("agent_response"))
      if (auto t = get_string(*su, "text_delta")) emit_text(r, *t, out);
  }
  return false;
}

}  // namespace

UsageCounters claude_usage_counters(const json::value& u) {
  if (!u.is_object()) return {};
  uint64_t in = count_of(u, "input_tokens"), cr = count_of(u, "cache_read_input_tokens"),
           cw = count_of(u, "cache_creation_input_tokens");
  return {in + cr + cw, cr, cw, count_of(u, "output_tokens"), 0};
}

UsageCounters agy_usage_counters(const json::value& u) {
  if (!u.is_object()) return {};
  uint64_t in = count_of(u, "input_tokens"), cr = count_of(u, "cache_read_tokens");
  return {in + cr, cr, 0, count_of(u, "output_tokens"), count_of(u, "thinking_tokens")};
}

RunCounters usage_counters_from_value(const json::value& v) {
  if (!v.is_object()) return {};
  return {count_of(v, "model_calls"),
          {count_of(v, "prompt_tokens"), count_of(v, "cached_tokens"), count_of(v, "cache_write_tokens"),
           count_of(v, "completion_tokens"), count_of(v, "reasoning_tokens")}};
}

json::object run_object_from_counters(const UsageCounters& t, uint64_t model_calls) {
  return json::object{{"model_calls", model_calls},       {"prompt_tokens", t.prompt},
                      {"cached_tokens", t.cached},        {"cache_write_tokens", t.cache_write},
                      {"completion_tokens", t.completion}, {"reasoning_tokens", t.reasoning}};
}

json::object zero_usage() {
  return json::object{{"prompt_tokens", 0u}, {"completion_tokens", 0u}, {"total_tokens", 0u}};
}

json::object normalize_usage(const json::value& u) {
  auto first = [&](std::initializer_list<std::string_view> keys) -> uint64_t {
    for (auto k : keys)
      if (get_member(u, k)) return count_of(u, k);
    return 0;
  };
  uint64_t prompt = first({"input_tokens", "prompt_tokens"});
  uint64_t cached = first({"cache_read_input_tokens", "cached_input_tokens", "cache_read_tokens"});
  if (!cached)
    if (auto* d = get_member(u, "prompt_tokens_details")) cached = count_of(*d, "cached_tokens");
  uint64_t completion = first({"output_tokens", "completion_tokens"});
  uint64_t total = get_member(u, "total_tokens") ? count_of(u, "total_tokens") : prompt + completion;
  uint64_t reasoning = first({"thinking_tokens", "reasoning_output_tokens", "reasoning_tokens"});
  if (!reasoning)
    if (auto* d = get_member(u, "output_tokens_details")) reasoning = count_of(*d, "reasoning_tokens");
  json::object o{{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", total}};
  if (cached) o["prompt_tokens_details"] = json::object{{"cached_tokens", cached}};
  if (reasoning) o["completion_tokens_details"] = json::object{{"reasoning_tokens", reasoning}};
  return o;
}

void UsageAccumulator::record_model_call_usage(const std::string& key, const UsageCounters& u) {
  if (!last_ || last_->first != key) {
    ++model_calls_;
    run_.prompt += u.prompt;
    run_.cached += u.cached;
    run_.cache_write += u.cache_write;
    run_.completion += u.completion;
    run_.reasoning += u.reasoning;
  } else {
    const auto& l = last_->second;
    run_.prompt = sub0(run_.prompt, l.prompt) + u.prompt;
    run_.cached = sub0(run_.cached, l.cached) + u.cached;
    run_.cache_write = sub0(run_.cache_write, l.cache_write) + u.cache_write;
    run_.completion = sub0(run_.completion, l.completion) + u.completion;
    run_.reasoning = sub0(run_.reasoning, l.reasoning) + u.reasoning;
  }
  last_ = std::make_pair(key, u);
}

void UsageAccumulator::update_output_tokens(uint64_t n) {
  if (!last_) return;
  auto u = last_->second;
  u.completion = std::max(u.completion, n);
  auto key = last_->first;
  record_model_call_usage(key, u);
}

void UsageAccumulator::raise_run_totals(const UsageCounters& u) {
  run_.prompt = std::max(run_.prompt, u.prompt);
  run_.cached = std::max(run_.cached, u.cached);
  run_.cache_write = std::max(run_.cache_write, u.cache_write);
  run_.completion = std::max(run_.completion, u.completion);
  run_.reasoning = std::max(run_.reasoning, u.reasoning);
}

json::object UsageAccumulator::build_usage_object() const {
  json::object o;
  if (last_) {
    const auto& l = last_->second;
    o["prompt_tokens"] = l.prompt;
    o["completion_tokens"] = l.completion;
    o["total_tokens"] = l.prompt + l.completion;
    json::object details;
    if (l.cached) details["cached_tokens"] = l.cached;
    if (l.cache_write) details["cache_write_tokens"] = l.cache_write;
    if (!details.empty()) o["prompt_tokens_details"] = std::move(details);
    if (l.reasoning) o["completion_tokens_details"] = json::object{{"reasoning_tokens", l.reasoning}};
  }
  o["run"] = run_object_from_counters(run_, model_calls_);
  return o;
}

json::value take_usage_delta(const json::value& usage, json::value& baseline) {
  auto* run = get_member(usage, "run");
  if (!usage.is_object() || !run) return usage;
  auto cur = usage_counters_from_value(*run);
  auto base = usage_counters_from_value(baseline);
  UsageCounters d{sub0(cur.totals.prompt, base.totals.prompt), sub0(cur.totals.cached, base.totals.cached),
                  sub0(cur.totals.cache_write, base.totals.cache_write),
                  sub0(cur.totals.completion, base.totals.completion), sub0(cur.totals.reasoning, base.totals.reasoning)};
  auto delta = run_object_from_counters(d, sub0(cur.model_calls, base.model_calls));
  baseline = *run;
  if (cur.model_calls > base.model_calls) {
    json::object copy = usage.get_object();
    copy["run"] = std::move(delta);
    return copy;
  }
  return json::object{{"run", std::move(delta)}};
}

std::optional<std::string> item_text_delta(std::map<std::string, std::string>& items, const std::string& id,
                                           const std::string& text) {
  auto& stored = items[id];
  if (text.empty() || text == stored) return std::nullopt;
  std::string out = starts_with(text, stored) ? text.substr(stored.size()) : text;
  stored = text;
  return out;
}

bool apply_agent_event_line(AgentEventReader& reader, const json::value& line, std::vector<Piece>& out) {
  if (!line.is_object()) return false;
  if (reader.backend == "claude") return apply_claude(reader, line, out);
  if (reader.backend == "cursor") return apply_cursor(reader, line, out);
  if (reader.backend == "codex") return apply_codex(reader, line, out);
  if (reader.backend == "agy") return apply_agy(reader, line, out);
  return false;
}

}  // namespace bridge
