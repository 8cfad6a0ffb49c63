// Session inboxes, shared byte for byte with the desktop app. Each thread has
// state/session-inbox/<sha256(thread id)>/ with "messages/<id>.json" (one message per
// file), "awaited/<id>.json" (requests that wait for a result) and "endpoint.json".
// Writers hold the inbox lock ("mutation.lock"); readers rely on atomic replacement.
//
//   auto sent = send_thread_message(me, "@calm-otter", "hi", opts);
//   auto delivered = with_session_inbox_lock(thread_id, 2);   // end of turn
//   if (auto block = render_incoming_messages(*delivered)) ...
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

std::filesystem::path inbox_mutation_resource(const std::filesystem::path& inbox);
Result<std::filesystem::path> ensure_inbox_dirs(const std::string& thread_id);

std::vector<json::value> load_inbox_messages(const std::filesystem::path& inbox);
bool inbox_message_order(const json::value& a, const json::value& b);
std::size_t count_queued_inbox_messages(const std::string& thread_id);
bool session_runtime_alive(const std::string& thread_id);
std::string device_id_or_local(const json::value* v);

struct AwaitedMatch {
  std::filesystem::path path;
  json::object record;
};
std::optional<AwaitedMatch> find_awaited_request(const std::string& thread_id,
                                                 const json::value& message);
bool reply_wakes_requester(const std::string& thread_id, const json::value& message);

Status record_awaited_request(const json::object& message);
Status store_inbox_message(const json::object& message);
// Files a message unless one with its id exists (mail imported twice is filed once).
Result<bool> store_inbox_message_once(const json::object& message,
                                      const std::filesystem::path& inbox);

// Delivery modes: 0 everything, 1 mid-turn (replies and "steer"), 2 end of turn.
bool inbox_message_is_pending(const std::string& thread_id, const json::value& message, int mode);
Result<std::vector<json::object>> with_session_inbox_lock(const std::string& thread_id, int mode);
std::optional<std::string> render_incoming_messages(const std::vector<json::object>& messages);

// The calling thread of a send or reply.
struct CallingThread {
  std::string thread_id;
  std::string slug;
};
struct SendOptions {
  std::string purpose = "information";
  std::string delivery = "followUp";
  std::optional<std::string> outcome, context, request_id;
  bool await_result = false;
};
Result<json::object> send_thread_message(const CallingThread& me, const std::string& target,
                                         const std::string& text, const SendOptions& opts);
Result<json::object> enqueue_inbox_message(const CallingThread& me, const std::string& message_id,
                                           const std::string& text,
                                           const std::optional<std::string>& kind);
std::vector<json::value> list_inbox_messages(const std::string& thread_id,
                                             const std::optional<std::string>& message_id,
                                             const std::optional<std::string>& request_id,
                                             std::size_t limit);
std::vector<json::value> recent_monitor_events(const std::string& thread_id,
                                               const std::string& monitor_id);
Status validate_message_text(const std::string& text);

}  // namespace velinto_rt
