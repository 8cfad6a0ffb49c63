#include "model_services.hpp"

#include "session_paths.hpp"

namespace velinto::native {

std::optional<ModelSelection> modelSelection(const std::optional<std::string>& provider,
                                             const std::optional<std::string>& modelId) {
  if (!provider || !modelId) return std::nullopt;
  std::string p = trimmed(*provider), m = trimmed(*modelId);
  if (p.empty() || m.empty()) return std::nullopt;
  return ModelSelection{p, m};
}

}  // namespace velinto::native
