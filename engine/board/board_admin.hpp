// The same-user client of a running board owner: one connection to "board.sock", one
// request line, one answer line, checked and turned into the result or a failure text.
// This is what `briseld --board-status|--board-enable|...|--board-source-*` run.
//
//   auto answer = board::request_packet(board::board_admin_request("suspend"), dir);
//   if (!answer) print(answer.error().message);   // a Failure document or a sentence
//
// Limits: the whole exchange (connect, write, read) ends within 5 seconds, 120 for a
// "board_source" request; an answer line holds at most 4 MiB. No byte is written before
// the socket's peer is known to run as this user.
#pragma once

#include "base/result.hpp"
#include "engine/records/value.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace brisel::board {

// {"requestId":<fresh v4 uuid>,"schemaVersion":2,"type":"board_status"}
records::Value board_status_request();
// The same with "type":"board_admin" and "action" (suspend, enable, revalidate, compact,
// maintenance).
records::Value board_admin_request(std::string_view action);
// "type":"board_source" with "sessionId" and "receipt" (null when capturing evidence).
records::Value board_source_request(std::string_view session_id, const records::Value& receipt);

// The accepted status answer, or the error text: a board failure document (socket
// unavailable, time-out, the owner's board_error) or one of the client's sentences.
// `limit` overrides the request type's time-out (tests).
base::Result<records::Value> request_packet(const records::Value& request, const std::filesystem::path& board_dir,
                                            std::optional<std::chrono::milliseconds> limit = std::nullopt);
// The answer's "sourceHandoff" (any value, null included) of a source request.
base::Result<records::Value> source_packet(std::string_view session_id, const records::Value& receipt,
                                           const std::filesystem::path& board_dir,
                                           std::optional<std::chrono::milliseconds> limit = std::nullopt);

// A failed admin run as the operator sees it: the error text when it is a failure
// document, else an "untyped_operation_failure" of operation "local_ipc" holding it.
std::string local_ipc_failure_text(const std::string& error_text);

}  // namespace brisel::board
