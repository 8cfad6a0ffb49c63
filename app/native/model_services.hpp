// What the session store needs to know about models: whether a chosen model is ready,
// and which model a new session gets when the caller names none. The native runtime
// answers them (NativeModelServices in runtime/ready_model.hpp); the store only asks.
//
//   NativeModelServices services;
//   auto ready = services.checkedReadyModel({"fake", "m1"}, std::nullopt, false);
#pragma once

#include <optional>
#include <string>

#include "json/json.hpp"

namespace velinto::native {

struct ModelSelection {
  std::string provider;
  std::string modelId;
  friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
};

// Both trimmed and non-empty, else nothing.
std::optional<ModelSelection> modelSelection(const std::optional<std::string>& provider,
                                             const std::optional<std::string>& modelId);

class ModelServices {
 public:
  virtual ~ModelServices() = default;
  // The selection when it resolves to a ready model; nothing when its provider is unknown,
  // its credential missing or no transport serves it. Other errors are thrown.
  virtual std::optional<ModelSelection> checkedReadyModel(const ModelSelection& model,
                                                          const std::optional<std::string>& agentDir,
                                                          bool allowJournaledAutomatic) = 0;
  // "defaultProvider" and "defaultModel" of the settings.
  virtual std::optional<ModelSelection> configuredDefault(const kc::Json& settings) = 0;
  virtual std::optional<ModelSelection> firstLocalModel(const std::optional<std::string>& agentDir,
                                                        const std::optional<ModelSelection>& preferred,
                                                        bool automaticOnly) = 0;
  virtual std::optional<ModelSelection> availableHostedModel(const std::optional<std::string>& agentDir) = 0;
};

}  // namespace velinto::native
