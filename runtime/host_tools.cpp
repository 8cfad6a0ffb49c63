#include "runtime/host_tools.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "kestrumcore.h"
#include "runtime/command_tools.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;

Result<json::value> gpu_lock_status(const json::object& args) {
  std::optional<std::string> path;
  if (auto p = as_string(member(args, "lock_path")); p && !is_blank(*p)) path = *p;
  if (path && path->find('\0') != std::string::npos) return rt_error("invalid_input", "embedded NUL");
  char* reply = kc_gpu_lock_status_json(path ? path->c_str() : nullptr);
  if (!reply) return rt_error("core_null", "KestrumCore returned no result");
  std::string text = reply;
  kc_free(reply);
  auto parsed = parse_json_text(text);
  if (!parsed) return parsed.error();
  if (const json::value* ok = member(*parsed, "ok"); ok && ok->is_bool() && !ok->get_bool()) {
    const json::value* err = member(*parsed, "error");
    return rt_error("core_error", text_or(member(err, "message"), "KestrumCore error"));
  }
  return std::move(*parsed);
}

Result<json::value> gpu_lock_run(const json::object& args) {
  const json::value* command = member(args, "command");
  if (!command || !command->is_string() || is_blank(command->get_string()))
    return rt_error("invalid_params", "command is required");
  bool keep = false;
  std::string receipt;
  if (auto r = as_string(member(args, "receipt_path")); r && !trim(*r).empty()) {
    receipt = trim(*r);
    keep = true;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    receipt = (fs::path(tmp && *tmp ? tmp : "/tmp") / ("gpu-lock-receipt-" + random_hex_id() + ".json")).string();
  }
  std::error_code ec;
  if (fs::symlink_status(receipt, ec).type() != fs::file_type::not_found)
    return rt_error("invalid_params", "GPU lock receipt destination already exists: " + receipt);

  std::vector<std::string> argv = {"run"};
  if (auto t = rt_json_value_to_text(member(args, "timeout"))) argv.insert(argv.end(), {"--timeout", *t});
  if (auto m = rt_json_value_to_text(member(args, "max_run_seconds"))) argv.insert(argv.end(), {"--max-run", *m});
  if (auto l = as_string(member(args, "lock_path")); l && !trim(*l).empty()) argv.insert(argv.end(), {"--lock", trim(*l)});
  argv.insert(argv.end(), {"--receipt", receipt, "--", "/bin/sh", "-c", std::string(command->get_string())});

  auto positive = [&](const char* key, double fallback) {
    const json::value* v = member(args, key);
    if (v && v->is_number() && v->to_number<double>() > 0) return v->to_number<double>();
    return fallback;
  };
  double limit = std::max(positive("timeout", 0) + positive("max_run_seconds", 600) + 30, 60.0);
  auto run = run_tool_program("$KESTRUM_GPU_LOCK_BIN|~/.local/bin/kestrum-gpu-lock", argv, std::nullopt,
                              std::chrono::seconds(static_cast<std::int64_t>(std::ceil(limit))));

  std::string receipt_part;
  if (auto text = read_regular_file(receipt); !text) {
    receipt_part = "\nReceipt error: " + text.error().message;
  } else if (auto doc = parse_json_text(*text); !doc) {
    receipt_part = "\nReceipt error: " + doc.error().message;
  } else {
    receipt_part = "\nReceipt:\n" + pretty(*doc);
  }
  if (!keep) fs::remove(receipt, ec);
  if (!run) return run.error();

  std::string report = "Command finished with exit code " + std::to_string(run->exit_code) + ".";
  if (std::string out = trim(run->out); !out.empty()) report += "\n\nStdout:\n" + out;
  if (std::string err = trim(run->err); !err.empty()) report += "\n\nStderr:\n" + err;
  report += "\n" + receipt_part;
  return json::value(report);
}

json::value model_pack_availability() {
  struct Pack {
    const char *id, *name, *size, *folder;
    std::vector<const char*> required;
    const char* route;
    const char* description;
  };
  const Pack packs[] = {
      {"kestrum-voice", "Kestrum Voice", "3.25 GB", "Models/kestrum-voice-current",
       {"MANIFEST.json", "generation.json", "kestrum-voice.json", "model.safetensors", "voices", "bin/kestrum-voice"},
       nullptr,
       "Kestrum Voice multilingual speech: 32 studio voices across 8 languages, 44.1 kHz mono WAV, native Metal engine."},
      {"auk-voice-clone", "AuK Voice Clone & Speech MLX", "8.31 GB", "Models/auk-current",
       {"MANIFEST.json", "generation.json", "weights", "runner.py", "python"}, "tolvane/kestrum-auk",
       "Tencent AuK 8-bit speech editing, restoration, and custom voice cloning on Apple Silicon (MLX on Metal)."},
      {"sondrift-1s", "Sondrift-1S Audio Metal", "5.78 GB", "Models/sondrift-current",
       {"MANIFEST.json", "generation.json", "sd-native", "dit-bf16.gguf", "t5-q8.gguf", "metaclip-text-f32.gguf",
        "vae-f32.gguf"},
       "tolvane/kestrum-sondrift", "Native C++17 Metal 4 sound bed and foley generator (24 kHz, up to 30 s)."},
  };
  const char* home = std::getenv("HOME");
  fs::path base = home ? home : "/";
  json::array out;
  for (const Pack& p : packs) {
    fs::path folder = base / p.folder;
    json::array missing;
    std::error_code ec;
    for (const char* entry : p.required)
      if (!fs::exists(folder / entry, ec)) missing.push_back(json::string(entry));
    bool installed = fs::exists(folder, ec) && missing.empty();
    out.push_back(json::object{
        {"id", p.id}, {"name", p.name}, {"category", "audio"}, {"size", p.size}, {"localPath", folder.string()},
        {"isInstalledLocally", installed}, {"missingFiles", std::move(missing)},
        {"executionMode", installed ? "local-native" : p.route ? "remote-gateway" : "not-installed"},
        {"remoteFallbackRoute", p.route ? json::value(p.route) : json::value(nullptr)},
        {"description", p.description}});
  }
  return out;
}

Result<json::value> swap_pause_tool(const json::object&) {
  return rt_error("unsupported", "quistel pauses and resumes apps when macOS runs out of swap; Linux has no such mechanism");
}

}  // namespace velinto_rt
