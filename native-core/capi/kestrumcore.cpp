// The C frame shared by every entry point: required-argument checks, optional JSON
// arguments, the error document, the timing member and the copy into caller-owned memory.
// Nothing is thrown across this boundary: an exhausted heap gives a null document, any
// other escaped exception the "internal" error document.
#include <cstdlib>
#include <cstring>
#include <new>

#include "capi/operations.hpp"
#include "kestrumcore.h"
#include "platform/platform.hpp"
#include "version.hpp"

namespace {

using kc::Error;
using kc::Json;

char* duplicate_result(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

Json error_json(const std::string& code, const std::string& message) {
  Json error = Json::object();
  error.put("code", Json::string_value(code));
  error.put("message", Json::string_value(message));
  Json doc = Json::object();
  doc.put("ok", Json::boolean_value(false));
  doc.put("error", std::move(error));
  return doc;
}

// Documents leave the library as valid UTF-8 whatever bytes the journals held.
char* write_out(const Json& doc) { return duplicate_result(kc::write_json_utf8_safe(doc)); }

char* error_result(const std::string& code, const std::string& message) {
  return write_out(error_json(code, message));
}

char* fail(const Error& error) { return error_result(error.code, error.message); }

char* finish(Json value, std::int64_t start) {
  value.put("elapsedMicros", Json::number_value(static_cast<double>(kc::now_micros() - start)));
  return write_out(value);
}

bool missing(const char* s) { return !s || !*s; }

// Null or empty gives JSON null; anything else must be one whole JSON document.
bool parse_optional(const char* text, Json& out, Error& error) {
  out = Json();
  if (missing(text)) return true;
  std::string err;
  if (!kc::parse_json(std::string_view(text), out, err)) {
    error.set("invalid_json", "Could not parse JSON input: " + err);
    return false;
  }
  return true;
}

const Json* as_options(const Json& parsed) { return parsed.is_null() ? nullptr : &parsed; }

// Runs `body` and turns exceptions into the frame's answers.
template <typename Body>
char* guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (...) {
    return error_result("internal", "");
  }
}

Error new_call_error() { return Error("internal", ""); }

// The frame of a timed entry point: the required argument is checked, then `body` fills
// the answer or sets the error; a filled answer carries the elapsed time.
template <typename Body>
char* timed_call(const char* required, const char* missing_message, Body&& body) {
  std::int64_t start = kc::now_micros();
  if (missing(required)) return error_result("invalid_input", missing_message);
  return guarded([&]() -> char* {
    Error error = new_call_error();
    Json out;
    if (!body(out, error)) return fail(error);
    return finish(std::move(out), start);
  });
}

}  // namespace

extern "C" {

void kc_free(char* result) { std::free(result); }

const char* kc_version(void) { return kc::kVersion; }

char* kc_session_build_context_json(const char* jsonl_path, const char* leaf_id, const char* options_json) {
  return timed_call(jsonl_path, "jsonl_path is required", [&](Json& out, Error& error) {
    Json options;
    return parse_optional(options_json, options, error) &&
           kc::build_context_document(jsonl_path, leaf_id ? leaf_id : "", as_options(options), out, error);
  });
}

char* kc_session_plan_compaction_json(const char* jsonl_path, int32_t context_window_tokens,
                                      int32_t keep_recent_turns, const char* salience_scores_json) {
  return timed_call(jsonl_path, "jsonl_path is required", [&](Json& out, Error& error) {
    Json scores;
    return parse_optional(salience_scores_json, scores, error) &&
           kc::plan_compaction(jsonl_path, context_window_tokens, keep_recent_turns, as_options(scores), out, error);
  });
}

char* kc_session_plan_discipline_json(const char* jsonl_path, const char* leaf_id, const char* options_json) {
  return timed_call(jsonl_path, "jsonl_path is required", [&](Json& out, Error& error) {
    Json options;
    if (!parse_optional(options_json, options, error)) return false;
    std::string leaf = leaf_id ? leaf_id : "";
    return kc::plan_discipline_file(jsonl_path, leaf.empty() ? nullptr : &leaf, as_options(options), out, error);
  });
}

char* kc_session_plan_discipline_memory_json(const char* entries_json, const char* options_json) {
  return timed_call(entries_json, "entries_json is required", [&](Json& out, Error& error) {
    Json entries;
    Json options;
    return parse_optional(entries_json, entries, error) && parse_optional(options_json, options, error) &&
           kc::plan_discipline_memory(entries, as_options(options), out, error);
  });
}

char* kc_work_reduce_session_json(const char* jsonl_path) {
  return timed_call(jsonl_path, "jsonl_path is required",
                    [&](Json& out, Error& error) { return kc::work_reduce_session(jsonl_path, out, error); });
}

char* kc_board_projection_json(const char* session_path) {
  if (missing(session_path)) return error_result("invalid_input", "session path is required");
  return guarded([&]() -> char* {
    Error error = new_call_error();
    Json out;
    if (!kc::board_projection(session_path, out, error)) return fail(error);
    return write_out(out);
  });
}

char* kc_gpu_lock_status_json(const char* lock_path) {
  return guarded([&]() -> char* { return write_out(kc::gpu_lock_status(lock_path ? lock_path : "")); });
}

char* kc_message_outline_json(const char* path, const char* format, int32_t limit) {
  return timed_call(path, "path is required", [&](Json& out, Error& error) {
    std::string fmt = missing(format) ? "auto" : format;
    return kc::scan_message_outline_file(path, fmt, limit < 1 ? 2 : limit, out, error);
  });
}

int kc_shell_is_pure_cpu_build(const char* command) {
  if (missing(command)) return 0;
  try {
    return kc::shell_is_pure_cpu_build(std::string(command)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

char* kc_gate_build_primovane_request_json(const char* input_json) {
  return timed_call(input_json, "input_json is required", [&](Json& out, Error& error) {
    Json input;
    if (!parse_optional(input_json, input, error)) return false;
    out = kc::build_primovane_request(input, error);
    return !out.is_null();
  });
}

char* kc_gate_evaluate_policy_json(const char* raw_response, const char* context_json) {
  return timed_call(raw_response, "raw Primovane response is required", [&](Json& out, Error& error) {
    Json response;
    Json context;
    if (!parse_optional(raw_response, response, error) || !parse_optional(context_json, context, error)) return false;
    out = kc::evaluate_gate_policy(response, as_options(context), error);
    return !out.is_null();
  });
}

char* kc_psi_shortlist_json(const float* query, int64_t query_len, const float* bank, int64_t bank_len,
                            int32_t count, int32_t top_k) {
  std::int64_t start = kc::now_micros();
  return guarded([&]() -> char* {
    // The arrays' sizes come with them, so a count that overstates the bank is refused
    // instead of reading past its end.
    constexpr std::int64_t kDim = 256;
    if (query && query_len < kDim) {
      return error_result("invalid_input", "query must hold at least 256 floats");
    }
    if (bank && count > 0 && bank_len / kDim < count) {
      return error_result("invalid_input", "bank holds fewer than count x 256 floats");
    }
    return finish(kc::psi_shortlist(query, bank, count, top_k), start);
  });
}

}  // extern "C"
