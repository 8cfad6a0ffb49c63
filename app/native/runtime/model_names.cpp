#include "model_names.hpp"

#include "app/settings/text.hpp"

namespace velinto::native {
namespace {

struct KnownModel {
  const char* id;
  const char* name;
  bool gateway;  // " (Cloud)" when served by the cloud provider
};

constexpr KnownModel kKnownModels[] = {
    {"kestrum-max", "Kestrum Max", true},
    {"kestrum-reasoning", "Kestrum Reasoning", true},
    {"kestrum-fast", "Kestrum Fast", true},
    {"kestrum-flash", "Kestrum Flash", true},
    {"kestrum-vision", "Kestrum Vision", true},
    {"tavrel", "Tavrel", false},
    {"tavrel-auto", "Tavrel (Auto)", false},
    {"tavrel-thinking", "Tavrel (Thinking)", false},
    {"corvantis", "Corvantis", false},
    {"corvantis-thinking", "Corvantis (Thinking)", false},
    {"corvantis-direct", "Corvantis (Direct)", false},
};

}  // namespace

std::string NativeSessionRuntime::humanModelName(const std::string& provider, const std::string& modelId,
                                                 const std::optional<std::string>& rawName) {
  if (provider == "kestrum-auto" && modelId == "kestrum-auto") return "Automatic";
  const std::string id = settings::lower(modelId);
  if (rawName) {
    std::string name = settings::trimmed(*rawName);
    if (!name.empty() && settings::lower(name) != id) return name;
  }
  const std::string p = settings::lower(provider);
  for (const auto& known : kKnownModels) {
    if (id == known.id) return std::string(known.name) + (known.gateway && p == "kestrum-cloud" ? " (Cloud)" : "");
  }
  if (p == "tavrel" && id.rfind("tavrel", 0) == 0) return "Tavrel (" + modelId + ")";
  if (p == "corvantis") return "Corvantis (" + modelId + ")";
  return modelId;
}

}  // namespace velinto::native
