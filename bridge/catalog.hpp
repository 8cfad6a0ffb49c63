// The agent command line seen from outside a turn: bounded probe runs (version, sign-in,
// model listing), the model catalog with its caches, the OpenAI model records, and the
// resolution of a request's model and effort against the catalog.
//
//   CliModelCatalog catalog("codex", "/usr/bin/codex");
//   auto models = catalog.cached_model_list(false);
//   auto [model, effort] = resolve_model_and_effort("codex", "", catalog, "auto", "max");
#pragma once

#include "bridge/json_util.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bridge {

struct CliProbeOutput {
  std::string out;
  int exit_code = 0;  // -1 when a signal ended it
  std::string err;
};
// Runs `program args...` in its own process group with stdin from /dev/null; nullopt when
// it could not start or outran `timeout_seconds` (then its whole group is killed). At most
// kProbeLimit probes run at once in the process; more callers wait their turn.
inline constexpr int kProbeLimit = 16;
std::optional<CliProbeOutput> run_cli_probe(const std::string& backend, const std::string& program,
                                            const std::vector<std::string>& args, int timeout_seconds);


struct CliModelEntry {
  std::string id, display_name;
  uint64_t context_window = 0;
  std::optional<bool> reasoning;
};

void push_model(std::vector<CliModelEntry>& list, std::set<std::string>& ids, std::string_view id,
                std::optional<std::string> display = std::nullopt, std::optional<uint64_t> context = std::nullopt);
void push_claude_model(std::vector<CliModelEntry>& list, std::set<std::string>& ids, std::string_view id,
                       std::optional<std::string> display = std::nullopt);
// (numeric components up to 9999, tie-breaker)
std::pair<std::vector<uint64_t>, uint64_t> model_version_key(std::string_view id);
std::string strip_ansi(std::string_view s);

class CliModelCatalog {
 public:
  CliModelCatalog(std::string backend, std::string program) : backend_(std::move(backend)), program_(std::move(program)) {}

  std::vector<CliModelEntry> list_backend_models();
  std::vector<CliModelEntry> cached_model_list(bool force_refresh);
  std::string catalog_fingerprint();
  bool probe_authenticated(bool force_refresh);
  json::array build_model_records(bool force_refresh);
  // The version line of the agent program, cached per file stamp.
  std::string cli_version();

  const std::string& backend() const { return backend_; }
  const std::string& program() const { return program_; }

 private:
  std::string backend_, program_;
  std::mutex mu_;
  std::string version_stamp_, version_;
  double checked_at_ = 0;
  bool signed_in_ = false;
  std::vector<CliModelEntry> list_;
  std::string list_fp_;
  double fetched_at_ = 0;
};

std::pair<std::optional<std::string>, std::optional<std::string>> resolve_model_and_effort(
    const std::string& backend, const std::string& default_model, CliModelCatalog& catalog, std::string_view model,
    const std::optional<std::string>& effort);

// Codex's own model catalog (`debug models --bundled`) with the tool search and the
// apply_patch tool turned off for every model, as JSON text for `model_catalog_json`: with
// tool search on, Codex defers MCP tools (the caller's client tools) behind it, and
// apply_patch would edit files the client owns. Cached per program file; empty when this
// Codex prints no catalog.
std::string codex_tool_catalog(const std::string& program);

// "path:mtime_ns" of a file (canonical path when it resolves, 0 when unreadable).
std::string file_stamp(const std::string& path);

}  // namespace bridge
