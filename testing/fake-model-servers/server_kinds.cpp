#include "server_kinds.hpp"

#include <functional>

namespace fake_servers {
namespace {

std::string q(const std::string& s) { return "\"" + s + "\""; }

// {"object":"list","data":[<entry(m)>...]}
std::string openAIList(const std::vector<std::string>& models, const std::function<std::string(const std::string&)>& entry) {
  std::string out = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i) out += ",";
    out += entry(models[i]);
  }
  return out + "]}";
}

std::string ownedBy(const std::string& m, const std::string& owner, const std::string& extra = "") {
  return R"({"id":)" + q(m) + R"(,"object":"model","created":1700000000,"owned_by":)" + q(owner) + extra + "}";
}

std::string bridge(const std::string& kind, const std::string& owner, const std::vector<std::string>& models,
                   std::map<std::string, std::string>& routes) {
  routes["/healthz"] = R"({"ok":true,"service":"kestrum-)" + kind + R"(-bridge","authenticated":true})";
  routes["/v1/models"] = openAIList(models, [&](const std::string& m) {
    return R"({"id":)" + q(m) + R"(,"object":"model","owned_by":)" + q(owner) + R"(,"display_name":" )" + m + R"( "})";
  });
  return "";
}

}  // namespace

std::vector<std::string> knownKinds() {
  return {"ollama", "lm-studio", "lm-studio-v0", "llama-cpp", "localai", "jan", "atomic-chat", "mtplx", "exo",
          "vllm-mlx", "gpt4all", "mlx-serve", "osaurus", "swama", "omlx", "generic",
          "bridge-agy", "bridge-claude", "bridge-codex", "bridge-cursor"};
}

std::map<std::string, std::string> kindRoutes(const std::string& kind, const std::vector<std::string>& models) {
  std::map<std::string, std::string> r;
  auto list = [&](const std::string& owner, const std::string& extra = "") {
    r["/v1/models"] = openAIList(models, [&](const std::string& m) { return ownedBy(m, owner, extra); });
  };
  if (kind == "ollama") {
    list("library");
    std::string tags = R"({"models":[)";
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (i) tags += ",";
      tags += R"({"name":)" + q(models[i]) + R"(,"model":)" + q(models[i]) +
              R"(,"digest":"4f2b5c1e","size":2000000,"capabilities":["completion","tools"]})";
    }
    r["/api/tags"] = tags + "]}";
  } else if (kind == "lm-studio") {
    list("organization_owner");
    std::string v1 = R"({"models":[)";
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (i) v1 += ",";
      v1 += R"({"key":)" + q(models[i]) + R"(,"type":"llm","max_context_length":32768,)" +
            R"("capabilities":{"trained_for_tool_use":true},"loaded_instances":[{"id":)" + q(models[i]) +
            R"(,"config":{"context_length":8192}}]})";
    }
    r["/api/v1/models"] = v1 + "]}";
  } else if (kind == "lm-studio-v0") {
    list("organization_owner");
    std::string v0 = R"({"object":"list","data":[)";
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (i) v0 += ",";
      v0 += R"({"id":)" + q(models[i]) + R"(,"type":"llm","state":"loaded","max_context_length":4096})";
    }
    r["/api/v0/models"] = v0 + "]}";
  } else if (kind == "llama-cpp") {
    list("llamacpp");
    r["/props"] = R"({"default_generation_settings":{"n_ctx":4096},"model_path":"/models/model.gguf"})";
  } else if (kind == "localai") {
    list("localai");
    std::string caps = R"({"object":"list","data":[)";
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (i) caps += ",";
      caps += R"({"id":)" + q(models[i]) + R"(,"capabilities":["chat","tools"],"input_modalities":["text"],"context_size":8192})";
    }
    r["/v1/models/capabilities"] = caps + "]}";
    r["/system"] = R"({"backends":["llama-cpp"],"loaded_models":[]})";
  } else if (kind == "jan" || kind == "atomic-chat") {
    r["/v1/models"] = openAIList(models, [&](const std::string& m) {
      return R"({"id":)" + q(m) + R"(,"object":"model","created":1,"owned_by":"user","context_length":131072})";
    });
    std::string title = kind == "jan" ? "Jan API Server Endpoints" : "Atomic Chat API Server Endpoints";
    r["/openapi.json"] = R"({"info":{"title":)" + q(title) + R"(},"paths":{"/chat/completions":{},"/models":{}}})";
  } else if (kind == "mtplx") {
    list("mtplx", R"(,"context_length":4096)");
    r["/health"] = R"({"mtp_enabled":true,"generation_mode":"mtp","model":)" + q(models.empty() ? "" : models[0]) +
                   R"(,"api_key_required":false,"execution_window":{"tokens":16384}})";
  } else if (kind == "exo") {
    list("exo", R"(,"tasks":["TextGeneration"],"context_length":65536)");
    std::string ps = R"({"models":[)";
    for (std::size_t i = 0; i < models.size(); ++i) ps += (i ? "," : "") + std::string(R"({"model":)") + q(models[i]) + "}";
    r["/ollama/api/ps"] = ps + "]}";
  } else if (kind == "vllm-mlx") {
    list("vllm-mlx");
    std::string available;
    for (std::size_t i = 0; i < models.size(); ++i) available += (i ? "," : "") + q(models[i]);
    r["/health"] = R"({"engine_type":"batched","model_loaded":true,"available_models":[)" + available + "]}";
  } else if (kind == "gpt4all") {
    r["/v1/models"] = openAIList(models, [&](const std::string& m) {
      return R"({"id":)" + q(m) + R"(,"object":"model","owned_by":"humanity","root":)" + q(m) +
             R"(,"permissions":[{"object":"model_permission","id":"placeholder"}]})";
    });
  } else if (kind == "mlx-serve") {
    list("mlx-serve", R"(,"engines":["mlx"],"capabilities":["chat","tool_use"],"context_length":32768)");
  } else if (kind == "osaurus") {
    list("osaurus");
    r["/health"] = R"({"local_model_scan":{"count":1},"resident_models":[]})";
  } else if (kind == "swama") {
    list("swama", R"(,"size_in_bytes":123456)");
  } else if (kind == "omlx") {
    list("omlx", R"(,"max_model_len":8192)");
    r["/health"] = R"({"engine_pool":{"size":1}})";
    std::string status = R"({"models":[)";
    for (std::size_t i = 0; i < models.size(); ++i) {
      status += (i ? "," : "") + std::string(R"({"id":)") + q(models[i]) + R"(,"type":"llm","max_context_window":65536})";
    }
    r["/v1/models/status"] = status + "]}";
  } else if (kind == "generic") {
    list("someone");
  } else if (kind == "bridge-agy") {
    bridge("agy", "google-antigravity", models, r);
  } else if (kind == "bridge-claude") {
    bridge("claude", "claude-code", models, r);
  } else if (kind == "bridge-codex") {
    bridge("codex", "openai-codex", models, r);
  } else if (kind == "bridge-cursor") {
    bridge("cursor", "cursor-agent", models, r);
  }
  return r;
}

}  // namespace fake_servers
