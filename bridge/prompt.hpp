// What an agent receives for one turn: the warm prompt (only what a resumed agent has not
// seen), the cold prompt (the whole conversation within the agent's single-message limit,
// older messages outlined and archived for exact recall), and the agent's argument list.
//
//   auto plan = plan_turn_prompt(ctx, request, std::nullopt);   // cold
//   auto argv = build_cli_argv(spec);                           // writes side files
#pragma once

#include "bridge/json_util.hpp"
#include "bridge/request.hpp"
#include "bridge/sticky_store.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bridge {

// An error answer: status, type, message and optional extra members of "error".
struct ErrorAnswer {
  int status = 500;
  std::string type, message;
  json::object extra;
};

// The request as the chat handler validated it.
struct TurnRequest {
  ClientToolSet tools;
  ClientContinuation continuation;
  std::string model, effort;  // resolved, empty when none
  std::string format_digest, stable_system_digest, tools_digest, volatile_digest, tool_choice_label;
  std::optional<std::string> session_key;
  std::optional<json::object> json_schema;
  bool json_object = false;
  SystemSplit system;
  const json::array* messages = nullptr;
  // True once the HTTP client of the request has gone away; unset: never. A start that
  // waits in the admission queue gives up its place then.
  std::function<bool()> client_gone;
};

struct PlannerContext {
  std::string backend, account;
  std::filesystem::path archive_root;
};

struct WarmResume {
  StickyRow row;
  size_t tail_position = 0;
  std::vector<size_t> undelivered;
};

struct TurnPlan {
  std::string prompt;
  bool warm = false;
  std::string token;
  std::optional<std::filesystem::path> image_dir;
  std::vector<std::string> images;
  std::optional<std::string> archive_key;
  std::optional<std::string> system_prompt;  // claude cold turns
  std::optional<std::string> resume;
  size_t summarized = 0;
};

struct Declined {};
using PlanResult = std::variant<TurnPlan, Declined, ErrorAnswer>;

PlanResult plan_turn_prompt(const PlannerContext& ctx, const TurnRequest& request, const std::optional<WarmResume>& warm);

// The archive of one cold prompt.
struct PromptArchive {
  std::string archive_id, text;
  std::optional<std::filesystem::path> folder;
  bool written = false;
};
void truncate_archive(PromptArchive& archive, size_t position);
// Empty on success, else the message.
std::string persist_archive(PromptArchive& archive);

struct ColdPromptInput {
  std::string contract, system;
  std::vector<const json::value*> messages;
  std::optional<std::string> choice_line;
  bool json_only = false;
  std::optional<std::string> turn_token_line;
  std::string backend;
  size_t limit = 0;
  bool archive_enabled = false;
  // Asked now and then on long conversations; true gives up with 499 (the client left).
  std::function<bool()> stop;
};
struct ColdPrompt {
  std::string text;
  size_t summarized = 0;
};
// ColdPrompt, or an ErrorAnswer (413 prompt_too_large, 400 render, 500 archive, 499 stopped).
// Linear in the number and size of the messages.
std::variant<ColdPrompt, ErrorAnswer> build_cold_prompt(const ColdPromptInput& in, const ImagePolicy& policy,
                                                        PromptArchive& archive);

size_t prompt_ceiling(std::string_view backend);

struct CliCommandSpec {
  std::string backend, program, mcp_url;
  std::filesystem::path file_dir;
  std::vector<std::string> images;
  uint64_t print_timeout = 1800;
  std::optional<std::string> model, effort, resume, system_prompt;
  std::optional<json::value> output_schema;
  bool caller_mcp = false;
  std::string codex_model_catalog;  // codex: JSON text of codex_tool_catalog(), or empty
};
// The argument list (program first), or an error message. Writes side files into file_dir.
std::variant<std::vector<std::string>, std::string> build_cli_argv(const CliCommandSpec& spec);

}  // namespace bridge
