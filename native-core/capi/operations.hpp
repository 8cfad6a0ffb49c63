// The operations behind the C entry points, one per entry, each in its own module.
// The C frame (kestrumcore.cpp) checks arguments, parses JSON arguments, runs one of these
// and writes the document.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.hpp"

namespace kc {

// Context document of a branch (leaf may be empty).
bool build_context_document(const std::string& path, const std::string& leaf_id, const Json* options, Json& out,
                            Error& error);
bool plan_compaction(const std::string& path, int context_window_tokens, int keep_recent, const Json* scores,
                     Json& out, Error& error);
bool plan_discipline_file(const std::string& path, const std::string* leaf_id, const Json* options, Json& out,
                          Error& error);
bool plan_discipline_memory(const Json& entries, const Json* options, Json& out, Error& error);
bool work_reduce_session(const std::string& path, Json& out, Error& error);
bool board_projection(const std::string& path, Json& out, Error& error);
Json gpu_lock_status(const std::string& lock_path);
bool scan_message_outline_file(const std::string& path, const std::string& format, std::int32_t limit, Json& out,
                               Error& error);
bool shell_is_pure_cpu_build(const std::string& command);
Json build_primovane_request(const Json& input, Error& error);
Json evaluate_gate_policy(const Json& response, const Json* context, Error& error);
Json psi_shortlist(const float* query, const float* bank, int count, int top_k);

}  // namespace kc
