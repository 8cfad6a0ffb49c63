// The human name of a model, shown wherever the app names the model a session uses.
//
//   NativeSessionRuntime::humanModelName("kestrum-cloud", "kestrum-max", std::nullopt);  // "Kestrum Max (Cloud)"
#pragma once

#include <optional>
#include <string>

namespace velinto::native::NativeSessionRuntime {

std::string humanModelName(const std::string& provider, const std::string& modelId, const std::optional<std::string>& rawName);

}  // namespace velinto::native::NativeSessionRuntime
