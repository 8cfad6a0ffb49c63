// POST /v1/chat/completions: validation, session lock, tool-result delivery or superseding,
// the resume decision, the live-turn start and the answer (server-sent events or JSON).
#include "bridge/app_state.hpp"
#include "bridge/agent_events.hpp"
#include "bridge/records.hpp"

#include <cstdio>
#include <functional>
#include <set>

namespace bridge {

namespace {

using namespace std::chrono_literals;
using TurnPtr = std::shared_ptr<LiveTurn>;
using TurnOrError = std::variant<TurnPtr, ErrorAnswer>;

struct CompletionMeta {
  std::string id, model;
  int64_t created = 0;
  bool include_usage = true, stream = false;
};

base::http::Response answer_of(const ErrorAnswer& e) { return error_response(e.status, e.message, e.type, e.extra); }

json::value take_turn_usage(LiveTurn& turn) {
  std::lock_guard lock(turn.mu);
  return take_usage_delta(turn.usage, turn.usage_baseline);
}

std::optional<std::string> turn_conversation_id(LiveTurn& turn) {
  std::lock_guard lock(turn.mu);
  return turn.conversation_id;
}

void commit_turn(AppState& app, LiveTurn& turn, const std::optional<std::string>& conversation_id,
                 const std::string& answer_text) {
  if (!turn.session_key || !conversation_id) return;
  StickyCommit c;
  {
    std::lock_guard lock(turn.mu);
    if (turn.aborted) return;
    c.expected_generation = turn.commit.expected_generation;
  }
  c.conversation_id = *conversation_id;
  c.model = turn.commit.model;
  c.effort = turn.commit.effort;
  c.format_digest = turn.commit.format_digest;
  c.stable_system_digest = turn.commit.stable_system_digest;
  c.tools_digest = turn.commit.tools_digest;
  c.volatile_digest = turn.commit.volatile_digest;
  c.tool_choice = turn.commit.tool_choice;
  {
    std::lock_guard lock(turn.ledger_mu);
    c.ledger = turn.ledger;
  }
  if (!trim(answer_text).empty())
    c.ledger.push_back(message_ledger_entry(json::object{{"role", "assistant"}, {"content", answer_text}}));
  auto r = app.tm->store().commit(*turn.session_key, c);
  if (!r)
    std::fprintf(stderr, "[bridge] commit failed, next turn starts cold: %s\n", r.error().message.c_str());
  else if (!*r)
    std::fprintf(stderr, "[bridge] turn %s superseded before commit; not saved\n", turn.id.c_str());
}

// Collects the tool calls of one model step: gaps of at most 20 ms, 80 ms in all.
std::vector<TurnEvent> collect_tool_call_burst(LiveTurn& turn, TurnEvent first) {
  std::vector<TurnEvent> calls{std::move(first)};
  auto deadline = std::chrono::steady_clock::now() + 80ms;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto wait = std::min<std::chrono::milliseconds>(20ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    bool end = false;
    auto ev = turn.next_event(wait, &end);
    if (!ev) break;
    if (ev->kind != TurnEvent::Kind::tool_call) {
      turn.push_front_event(std::move(*ev));
      break;
    }
    calls.push_back(std::move(*ev));
  }
  std::lock_guard lock(turn.mu);
  for (const auto& c : calls) turn.pending_ids.push_back(c.call_id);
  if (!turn.waiters.empty()) {
    turn.phase = TurnPhase::waiting_for_tool_results;
    turn.awaiting_tool_results = true;
  }
  return calls;
}

// Asks whether the HTTP client of the request has gone away.
using ClientGone = std::function<bool()>;

// How often a request that waits for the agent looks whether its client is still there.
constexpr auto kClientCheckInterval = 100ms;

// Waits for the next event, however long the agent takes, unless the client has left:
// then nullopt with `*left` set, and the caller's armed guard stops the turn. The client
// is looked at after every event too, since a busy agent may never leave a pause.
std::optional<TurnEvent> wait_event(LiveTurn& turn, const ClientGone& gone, bool* left) {
  *left = false;
  while (true) {
    bool end = false;
    auto ev = turn.next_event(kClientCheckInterval, &end);
    if (gone()) {
      *left = true;
      return std::nullopt;
    }
    if (ev || end) return ev;
  }
}

void stream_answer(AppState& app, const TurnPtr& turn, const CompletionMeta& meta, base::http::ResponseStream& out) {
  TurnAbortGuard guard(turn);
  // The role chunk goes out together with the first event's chunk: one write, one packet.
  std::string pending;
  // The headers leave with the first chunk too (see send).
  bool started = false;
  auto send = [&](std::string data) {
    if (started) return out.write(data);
    started = true;
    return out.start_with(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, data);
  };
  auto send_json = [&](const json::value& v) {
    pending += sse_data(json_text(v));
    return send(std::exchange(pending, std::string()));
  };
  auto chunk = [&](json::value delta, std::optional<std::string> finish, std::optional<json::value> usage) {
    return build_chunk(meta.id, meta.model, meta.created, std::move(delta), std::move(finish), std::move(usage));
  };
  auto send_error = [&](const std::string& message) {
    auto [status, type] = classify_upstream_error(message);
    if (send_json(error_body(message, type))) send("data: [DONE]\n\n");
  };
  pending = sse_data(json_text(chunk(json::object{{"role", "assistant"}}, std::nullopt, std::nullopt)));
  std::string answer;
  while (true) {
    bool end = false;
    auto ev = turn->next_event(20s, &end);
    if (!ev && !end) {
      if (!send(std::exchange(pending, std::string()) + std::string(kSseKeepalive)))
        return;  // client gone: the guard aborts the turn
      continue;
    }
    if (!ev) {
      guard.disarm();
      send_error("turn ended without output");
      return;
    }
    switch (ev->kind) {
      case TurnEvent::Kind::reasoning:
        if (!send_json(chunk(json::object{{"reasoning_content", ev->text}}, std::nullopt, std::nullopt))) return;
        break;
      case TurnEvent::Kind::text:
        answer += ev->text;
        if (!send_json(chunk(json::object{{"content", ev->text}}, std::nullopt, std::nullopt))) return;
        break;
      case TurnEvent::Kind::tool_call: {
        auto calls = collect_tool_call_burst(*turn, std::move(*ev));
        auto usage = take_turn_usage(*turn);
        bool ok = send_json(chunk(json::object{{"tool_calls", build_tool_calls(calls)}}, std::nullopt, std::nullopt)) &&
                  send_json(chunk(json::object{}, std::string("tool_calls"),
                                  meta.include_usage ? std::optional<json::value>(usage) : std::nullopt)) &&
                  out.write("data: [DONE]\n\n");
        if (ok) guard.disarm();
        return;
      }
      case TurnEvent::Kind::done: {
        guard.disarm();
        auto conv = ev->conversation_id ? ev->conversation_id : turn_conversation_id(*turn);
        commit_turn(app, *turn, conv, answer);
        auto usage = take_turn_usage(*turn);
        if (send_json(chunk(json::object{}, std::string("stop"),
                            meta.include_usage ? std::optional<json::value>(usage) : std::nullopt)))
          out.write("data: [DONE]\n\n");
        return;
      }
      case TurnEvent::Kind::error:
        guard.disarm();
        send_error(ev->text);
        return;
    }
  }
}

// The whole answer of a non-streamed request; nullopt when the client left meanwhile (the
// turn is stopped then).
std::optional<base::http::Response> collected_answer(AppState& app, const TurnPtr& turn, const CompletionMeta& meta,
                                                     const ClientGone& gone) {
  TurnAbortGuard guard(turn);
  std::string reasoning, content;
  json::array tool_calls;
  json::value usage;
  std::optional<std::string> error;
  bool stop = false;
  while (!stop) {
    bool left = false;
    auto ev = wait_event(*turn, gone, &left);
    if (left) return std::nullopt;
    if (!ev) {
      guard.disarm();
      error = "turn ended without output";
      break;
    }
    switch (ev->kind) {
      case TurnEvent::Kind::reasoning:
        reasoning += ev->text;
        break;
      case TurnEvent::Kind::text:
        content += ev->text;
        break;
      case TurnEvent::Kind::tool_call: {
        auto calls = collect_tool_call_burst(*turn, std::move(*ev));
        tool_calls = build_tool_calls(calls);
        usage = take_turn_usage(*turn);
        guard.disarm();
        stop = true;
        break;
      }
      case TurnEvent::Kind::done: {
        guard.disarm();
        auto conv = ev->conversation_id ? ev->conversation_id : turn_conversation_id(*turn);
        commit_turn(app, *turn, conv, content);
        usage = take_turn_usage(*turn);
        stop = true;
        break;
      }
      case TurnEvent::Kind::error:
        guard.disarm();
        error = ev->text;
        stop = true;
        break;
    }
  }
  if (error) {
    auto [status, type] = classify_upstream_error(*error);
    return error_response(status, *error, type);
  }
  json::object message{{"role", "assistant"}};
  bool calls = !tool_calls.empty();
  message["content"] = calls && content.empty() ? json::value(nullptr) : json::value(content);
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  if (calls) {
    json::array entries;
    for (const auto& e : tool_calls) {
      json::object o;
      for (const char* k : {"function", "id", "type"}) {
        auto* m = get_member(e, k);
        o[k] = m ? *m : json::value(nullptr);
      }
      entries.push_back(std::move(o));
    }
    message["tool_calls"] = std::move(entries);
  }
  auto conv = turn_conversation_id(*turn);
  json::object answer{{"bridge_conversation_id", conv ? json::value(*conv) : json::value(nullptr)},
                      {"choices", json::array{json::object{{"finish_reason", calls ? "tool_calls" : "stop"},
                                                           {"index", 0},
                                                           {"message", std::move(message)}}}},
                      {"created", meta.created},
                      {"id", meta.id},
                      {"model", meta.model},
                      {"object", "chat.completion"},
                      {"usage", usage}};
  return json_response(200, answer);
}

void live_turn_response(AppState& app, const TurnPtr& turn, const CompletionMeta& meta, base::http::ResponseStream& out) {
  ClientGone gone = [&out] { return out.client_gone(); };
  if (!meta.stream) {
    if (auto answer = collected_answer(app, turn, meta, gone)) {
      out.respond(*answer);
    } else {
      out.drop();
    }
    return;
  }
  std::optional<TurnEvent> first;
  {
    TurnAbortGuard guard(turn);
    bool left = false;
    first = wait_event(*turn, gone, &left);
    if (left) {
      out.drop();
      return;  // the armed guard stops the turn
    }
    guard.disarm();
  }
  if (!first) {
    out.respond(error_response(502, "turn ended without output", "upstream_error"));
    return;
  }
  if (first->kind == TurnEvent::Kind::error) {
    auto [status, type] = classify_upstream_error(first->text);
    out.respond(error_response(status, first->text, type));
    return;
  }
  turn->push_front_event(std::move(*first));
  stream_answer(app, turn, meta, out);
}

PlannerContext planner_context(AppState& app) {
  return PlannerContext{app.cfg.backend, app.cfg.account, app.cfg.archive_dir};
}

TurnOrError start_turn_with_ledger(AppState& app, const TurnPlan& plan, const TurnRequest& req, AdmissionSlot slot) {
  auto started = app.tm->start_live_turn(plan, req, std::move(slot));
  if (started.index() == 1) {
    auto e = std::get<1>(started);
    if (e.status < 100 || e.status > 999) e.status = 500;
    return e;
  }
  auto turn = std::get<0>(started);
  auto ledger = build_message_ledger(conversation_messages(*req.messages), nullptr);
  std::lock_guard lock(turn->ledger_mu);
  turn->ledger = std::move(ledger);
  return turn;
}

TurnOrError start_cold_turn(AppState& app, const TurnRequest& req, const TurnPlan& plan, AdmissionSlot slot) {
  if (req.session_key)
    if (auto r = app.tm->store().remove(*req.session_key); !r) return ErrorAnswer{500, "server_error", r.error().message, {}};
  return start_turn_with_ledger(app, plan, req, std::move(slot));
}

// The cold prompt is built only once the turn holds a running slot: a long conversation
// costs nothing while it waits in the queue, and is not built at all when the client left.
TurnOrError cold_turn(AppState& app, const TurnRequest& req, AdmissionSlot slot) {
  auto plan = plan_turn_prompt(planner_context(app), req, std::nullopt);
  if (plan.index() == 2) return std::get<2>(plan);
  if (plan.index() == 1) return ErrorAnswer{500, "server_error", "cold build never declines", {}};
  return start_cold_turn(app, req, std::get<0>(plan), std::move(slot));
}

TurnOrError run_live_turn(AppState& app, const TurnRequest& req, std::optional<std::pair<TurnPlan, int64_t>> resume,
                          const ClientGone& gone, AdmissionSlot slot) {
  if (!resume || !req.session_key) return cold_turn(app, req, std::move(slot));
  auto claim = app.tm->store().claim(*req.session_key, resume->second);
  if (!claim) {
    std::fprintf(stderr, "[bridge] %s; cold start\n", claim.error().message.c_str());
    return cold_turn(app, req, std::move(slot));
  }
  if (!claim->first) {
    std::fprintf(stderr, "[bridge] %s: saved conversation moved; cold start\n", req.session_key->c_str());
    return cold_turn(app, req, std::move(slot));
  }
  auto started = start_turn_with_ledger(app, resume->first, req, std::move(slot));
  if (started.index() == 1) return started;
  auto turn = std::get<0>(started);
  {
    std::lock_guard lock(turn->mu);
    turn->commit.expected_generation = claim->second;
  }
  std::optional<TurnEvent> first;
  {
    TurnAbortGuard guard(turn);
    bool left = false;
    first = wait_event(*turn, gone, &left);
    if (left) return turn;  // the armed guard stops the turn; the answer finds it ended
    guard.disarm();
  }
  if (!first) return turn;
  if (first->kind == TurnEvent::Kind::error && !first->no_retry && is_conversation_gone(app.cfg.backend, first->text)) {
    std::fprintf(stderr, "[bridge] native conversation gone (%s); one cold retry\n", first->text.c_str());
    auto retry_slot = app.tm->admit(req);
    if (retry_slot.index() == 1) return std::get<1>(retry_slot);
    auto retry = cold_turn(app, req, std::move(std::get<0>(retry_slot)));
    if (retry.index() == 1)
      return ErrorAnswer{502, "upstream_error", "resume rejected: " + first->text + "; cold retry also failed", {}};
    return retry;
  }
  turn->push_front_event(std::move(*first));
  return turn;
}

// The resume decision: a warm plan with the row's generation, or a cold turn.
TurnOrError new_turn(AppState& app, const TurnRequest& req, const std::vector<const json::value*>& conversation,
                     const ClientGone& gone) {
  auto admitted = app.tm->admit(req);
  if (admitted.index() == 1) return std::get<1>(admitted);
  auto& slot = std::get<0>(admitted);
  if (!req.session_key) return run_live_turn(app, req, std::nullopt, gone, std::move(slot));
  std::string reason;
  std::optional<WarmResume> warm;
  auto loaded = app.tm->store().load(*req.session_key);
  if (!loaded) {
    reason = loaded.error().message;
  } else if (!*loaded) {
    reason = "no saved conversation";
  } else {
    const auto& row = **loaded;
    size_t n = conversation.size(), l = row.ledger.size();
    if (row.dirty) reason = "previous turn did not commit";
    else if (row.model != req.model) reason = "model changed";
    else if (row.effort != req.effort) reason = "effort changed";
    else if (row.format_digest != req.format_digest) reason = "response_format changed";
    else if (row.stable_system_digest != req.stable_system_digest) reason = "system prompt changed";
    else if (row.tools_digest != req.tools_digest) reason = "tool schemas changed";
    else if (l >= n) reason = "transcript has " + std::to_string(n) + " messages, ledger " + std::to_string(l);
    if (reason.empty()) {
      WarmResume w{row, l, {}};
      for (size_t i = 0; i < l && reason.empty(); ++i) {
        auto mine = message_ledger_entry(*conversation[i]);
        const auto& saved = row.ledger[i];
        bool match = mine.digest == saved.digest;
        if (!match && saved.role == "tool" && saved.call_id && mine.call_id && *saved.call_id == *mine.call_id) {
          auto fold = req.continuation.folds.find(*saved.call_id);
          match = fold != req.continuation.folds.end() && saved.content_sha == fold->second.original_sha256 &&
                  mine.content_sha == fold->second.folded_sha256;
        }
        if (!match) reason = "message " + std::to_string(i) + " (" + saved.role + ") changed";
        else if (!saved.delivered) w.undelivered.push_back(i);
      }
      if (reason.empty()) warm = std::move(w);
    }
  }
  if (!warm) {
    std::fprintf(stderr, "[bridge] %s: cold start (%s)\n", req.session_key->c_str(), reason.c_str());
    return run_live_turn(app, req, std::nullopt, gone, std::move(slot));
  }
  int64_t generation = warm->row.generation;
  auto plan = plan_turn_prompt(planner_context(app), req, warm);
  if (plan.index() == 2) return std::get<2>(plan);
  if (plan.index() == 1) return run_live_turn(app, req, std::nullopt, gone, std::move(slot));
  return run_live_turn(app, req, std::make_pair(std::move(std::get<0>(plan)), generation), gone, std::move(slot));
}

struct TrailingResult {
  std::string call_id;
  size_t position;
  const json::value* message;
};

std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + json::serialize(json::string(ids[i]));
  return out + "]";
}

// Hands tool results to the turn that waits for them; an ErrorAnswer (409) when they do not fit.
std::optional<ErrorAnswer> deliver_tool_results(AppState& app, LiveTurn& turn, const std::vector<std::string>& pending,
                                                const std::vector<TrailingResult>& results,
                                                const std::vector<const json::value*>& conversation) {
  std::vector<std::string> unexpected, missing;
  std::set<std::string> pending_set(pending.begin(), pending.end()), carried;
  for (const auto& r : results) {
    if (!pending_set.count(r.call_id)) unexpected.push_back(r.call_id);
    carried.insert(r.call_id);
  }
  if (!unexpected.empty())
    return ErrorAnswer{409, "invalid_request_error", "tool results for calls this turn is not waiting on: " + id_list(unexpected), {}};
  for (const auto& id : pending)
    if (!carried.count(id)) missing.push_back(id);
  if (!missing.empty())
    return ErrorAnswer{409, "invalid_request_error", "submit all pending tool results together; missing: " + id_list(missing), {}};
  std::vector<LedgerEntry> previous;
  {
    std::lock_guard lock(turn.ledger_mu);
    previous = turn.ledger;
  }
  auto ledger = build_message_ledger(conversation, &previous);
  size_t last_assistant = 0;
  for (size_t i = 0; i < conversation.size(); ++i)
    if (get_string(*conversation[i], "role") == std::optional<std::string>("assistant")) last_assistant = i + 1;
  for (size_t i = last_assistant; i < conversation.size(); ++i)
    if (get_string(*conversation[i], "role") != std::optional<std::string>("tool")) ledger[i].delivered = false;
  {
    std::lock_guard lock(turn.ledger_mu);
    turn.ledger = std::move(ledger);
  }
  for (const auto& r : results) {
    auto text = parse_message_content(get_member(*r.message, "content"));
    std::string result = text.index() == 0 ? std::get<0>(text) : std::string();
    app.tm->forget_tool_call(r.call_id);
    std::shared_ptr<ToolWaiter> waiter;
    {
      std::lock_guard lock(turn.mu);
      auto it = turn.waiters.find(r.call_id);
      if (it != turn.waiters.end()) {
        waiter = it->second;
        turn.waiters.erase(it);
        std::erase(turn.pending_ids, r.call_id);
        if (turn.waiters.empty()) {
          turn.awaiting_tool_results = false;
          turn.tool_results_delivered = true;
          turn.phase = TurnPhase::running;
          turn.text.clear();
        }
      }
    }
    if (waiter) {
      turn.last_activity_ms = now_unix_ms();
      waiter->complete(result, false);
    }
  }
  return std::nullopt;
}

bool check_bearer_ok(const AppState& app, const base::http::Request& request) {
  if (app.cfg.auth_token.empty()) return true;
  auto value = request.headers.get("authorization");
  if (!value) return false;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  auto v = trim(*value);
  if (!starts_with(v, "Bearer ")) return false;
  auto presented = trim(v.substr(7));
  return base::http::constant_time_equals(presented, app.cfg.auth_token);
}

}  // namespace

bool bearer_allows(const AppState& app, const base::http::Request& request) { return check_bearer_ok(app, request); }

void handle_chat_completion(AppState& app, const base::http::Request& request, const json::value& body,
                            base::http::ResponseStream& out) {
  auto bad = [&](std::string m) { out.respond(error_response(400, m, "invalid_request_error")); };
  if (!check_bearer_ok(app, request)) {
    out.respond(error_response(401, "unauthorized", "authentication_error"));
    return;
  }
  auto* msgs = get_member(body, "messages");
  if (!msgs || !msgs->is_array() || msgs->get_array().empty()) return bad("messages must be a non-empty list");
  const auto& messages = msgs->get_array();
  std::set<std::string> known_ids;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    std::string idx = std::to_string(i);
    auto* role_v = get_member(m, "role");
    if (!role_v || !role_v->is_string()) return bad("messages[" + idx + "].role must be a string");
    std::string role(role_v->get_string());
    if (role == "user" || role == "system" || role == "developer") continue;
    if (role == "assistant") {
      if (auto* calls = get_member(m, "tool_calls"); calls && calls->is_array())
        for (const auto& c : calls->get_array()) {
          auto id = get_string(c, "id");
          auto* name = pointer(c, "/function/name");
          if (!id || trim(*id).empty() || !name || !name->is_string())
            return bad("messages[" + idx + "].tool_calls entry needs id and function.name");
          known_ids.insert(*id);
        }
      continue;
    }
    if (role == "tool") {
      auto id = get_string(m, "tool_call_id").value_or("");
      if (!known_ids.count(id)) return bad("messages[" + idx + "] answers unknown tool_call_id " + id);
      continue;
    }
    return bad("messages[" + idx + "] has unsupported role " + role);
  }
  auto session = resolve_session_key(request.headers, body);
  if (!session.error.empty()) return bad(session.error);
  // Continuation hints are honoured from this machine only.
  auto continuation =
      check_continuation(is_loopback_address(request.peer_address) ? get_member(body, "kestrum_continuation") : nullptr);
  if (continuation.index() == 1) return bad(std::get<1>(continuation));
  json::array tool_list;
  if (auto* t = get_member(body, "tools"); t && t->is_array()) tool_list = t->get_array();
  auto tools = check_client_tools(tool_list, get_member(body, "tool_choice"));
  if (tools.index() == 1) return bad(std::get<1>(tools));
  auto split = split_system_prompt(messages, std::get<0>(continuation).volatile_parts);
  if (split.index() == 1) return bad(std::get<1>(split));
  std::string model_text = get_string(body, "model").value_or("");
  auto effort = parse_reasoning_effort(get_string(body, "reasoning_effort").value_or(""));
  auto [model, resolved_effort] =
      resolve_model_and_effort(app.cfg.backend, app.cfg.default_model, *app.catalog, model_text, effort);

  TurnRequest req;
  req.tools = std::get<0>(tools);
  req.continuation = std::get<0>(continuation);
  req.model = model.value_or("");
  req.effort = resolved_effort.value_or("");
  json::value format = get_member(body, "response_format") ? *get_member(body, "response_format") : json::value(nullptr);
  req.format_digest = sha256_hex(json_text(format));
  json::array tool_fp;
  for (const auto& t : req.tools.tools) tool_fp.push_back(json::array{json::value(t.name), json::value(t.description), t.parameters});
  req.tools_digest = sha256_hex(json_text(tool_fp));
  req.system = std::get<0>(split);
  req.stable_system_digest = req.system.stable_digest;
  req.volatile_digest = req.system.volatile_digest;
  req.tool_choice_label = tool_choice_label(req.tools);
  req.session_key = session.key;
  auto format_type = get_string(format, "type");
  if (format_type == std::optional<std::string>("json_schema"))
    if (auto* schema = pointer(format, "/json_schema/schema"); schema && schema->is_object()) req.json_schema = schema->get_object();
  req.json_object = format_type == std::optional<std::string>("json_object");
  req.messages = &messages;
  req.client_gone = [&out] { return out.client_gone(); };

  CompletionMeta meta;
  meta.id = "chatcmpl-" + uuid_hex(24);
  meta.created = static_cast<int64_t>(now_unix_secs());
  meta.model = !model_text.empty() ? model_text : model ? *model : app.cfg.default_model;
  if (auto* iu = pointer(body, "/stream_options/include_usage"); iu && iu->is_bool()) meta.include_usage = iu->get_bool();
  if (auto* s = get_member(body, "stream"); s && s->is_bool()) meta.stream = s->get_bool();

  // One request of a session at a time, up to the end of its answer.
  std::shared_ptr<std::mutex> session_mutex;
  std::unique_lock<std::mutex> session_hold;
  if (req.session_key) {
    session_mutex = app.tm->session_lock(*req.session_key);
    session_hold = std::unique_lock<std::mutex>(*session_mutex);
  }
  auto conversation = conversation_messages(messages);
  std::vector<TrailingResult> trailing;
  size_t last_assistant = conversation.size();
  for (size_t i = conversation.size(); i-- > 0;)
    if (get_string(*conversation[i], "role") == std::optional<std::string>("assistant")) {
      last_assistant = i;
      break;
    }
  if (last_assistant < conversation.size())
    for (size_t i = last_assistant + 1; i < conversation.size(); ++i)
      if (get_string(*conversation[i], "role") == std::optional<std::string>("tool"))
        trailing.push_back({get_string(*conversation[i], "tool_call_id").value_or(""), i, conversation[i]});

  TurnPtr live;
  if (req.session_key) {
    live = app.tm->find_session_turn(*req.session_key);
  } else {
    for (const auto& r : trailing)
      if ((live = app.tm->find_tool_call_turn(r.call_id))) break;
  }
  if (live) {
    std::vector<std::string> pending;
    bool awaiting;
    {
      std::lock_guard lock(live->mu);
      pending = live->pending_ids;
      awaiting = live->awaiting_tool_results;
    }
    if (trailing.empty() || pending.empty() || !awaiting) {
      app.tm->abort_live_turns({live}, "superseded by new request");
    } else {
      if (auto e = deliver_tool_results(app, *live, pending, trailing, conversation)) {
        out.respond(answer_of(*e));
        return;
      }
      live_turn_response(app, live, meta, out);
      return;
    }
  }
  auto turn = new_turn(app, req, conversation, [&out] { return out.client_gone(); });
  if (turn.index() == 1) {
    out.respond(answer_of(std::get<1>(turn)));
    return;
  }
  live_turn_response(app, std::get<0>(turn), meta, out);
}

}  // namespace bridge
