// Reading the agents' JSON event lines (claude, cursor, codex, agy) into answer pieces,
// conversation ids, errors and usage, and the usage accounting of one live turn.
//
//   AgentEventReader reader{"claude"};
//   std::vector<Piece> pieces;
//   bool terminal = apply_agent_event_line(reader, line_json, pieces);
//   // pieces: Text / Reasoning in order; reader.conversation_id, reader.error_message ...
#pragma once

#include "bridge/json_util.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

struct UsageCounters {
  uint64_t prompt = 0, cached = 0, cache_write = 0, completion = 0, reasoning = 0;
};
struct RunCounters {
  uint64_t model_calls = 0;
  UsageCounters totals;
};

UsageCounters claude_usage_counters(const json::value& usage);
UsageCounters agy_usage_counters(const json::value& usage);
RunCounters usage_counters_from_value(const json::value& v);
json::object run_object_from_counters(const UsageCounters& totals, uint64_t model_calls);
// An agent's final usage object in the OpenAI shape (no "run").
json::object normalize_usage(const json::value& usage);
// The usage object of no report: all three counts 0.
json::object zero_usage();

class UsageAccumulator {
 public:
  void record_model_call_usage(const std::string& key, const UsageCounters& u);
  void update_output_tokens(uint64_t n);
  void raise_run_totals(const UsageCounters& u);
  json::object build_usage_object() const;

 private:
  std::optional<std::pair<std::string, UsageCounters>> last_;
  uint64_t model_calls_ = 0;
  UsageCounters run_;
};

// The usage to report now for a turn whose reader published `usage`; moves `baseline`.
json::value take_usage_delta(const json::value& usage, json::value& baseline);

struct Piece {
  enum Kind { text, reasoning } kind;
  std::string value;
};

struct AgentEventReader {
  explicit AgentEventReader(std::string backend_name = {}) : backend(std::move(backend_name)) {}
  std::string backend;
  std::string result_text;
  std::string cursor_answer, cursor_thinking;
  std::optional<std::string> conversation_id;
  UsageAccumulator accumulator;
  json::value usage;  // null until a report
  std::optional<std::string> error_message;
  std::map<std::string, std::string> message_items, reasoning_items;
  bool text_emitted = false;
};

// Applies one parsed line; appends pieces; true when the line ended the turn.
bool apply_agent_event_line(AgentEventReader& reader, const json::value& line, std::vector<Piece>& out);
std::optional<std::string> item_text_delta(std::map<std::string, std::string>& items, const std::string& id,
                                           const std::string& text);

}  // namespace bridge
