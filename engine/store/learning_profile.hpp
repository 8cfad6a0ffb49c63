// The learning profile as the store's model calls need it: reading
// skills/learning-profile.json under the store directory (older layouts upgraded in
// memory), its validation, the gateway key from the Pi agent's auth file, the fast model
// named by the environment, and the classification of a provider's HTTP answer.
//
//   auto profile = load_learning_profile(store_dir);      // nullopt: no profile file
//   auto key = read_pi_gateway_api_key(*profile);         // never logged or stored
//
// Failures carry a learning code (PROFILE_INVALID, IO_ERROR, INVALID_ARGUMENT,
// PROVIDER_ERROR, PROVIDER_TRANSIENT) and a message; learning_error_text joins them.
#pragma once

#include "base/result.hpp"
#include "engine/records/learning_records.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::store {

using LearningProfile = records::LearningProfile;

// The maker's hosted gateway, the default base URL of every provider call. Installations
// that use another gateway build with -DBRISEL_GATEWAY_BASE_URL="https://host/v1".
#ifdef BRISEL_GATEWAY_BASE_URL
inline constexpr std::string_view kDefaultGatewayBaseUrl = BRISEL_GATEWAY_BASE_URL;
#else
inline constexpr std::string_view kDefaultGatewayBaseUrl = "https://gateway.kestrum.ai/v1";
#endif
inline constexpr std::string_view kDefaultFlashModel = "kestrum-flash";

// "CODE: message", the display text of a learning failure.
std::string learning_error_text(const base::Error& error);
// True only for PROVIDER_TRANSIENT: repeating the call may succeed.
bool learning_error_transient(const base::Error& error);

// BRISEL_FLASH_MODEL, else KESTRUM_FLASH_MODEL, trimmed; unset or blank ones are skipped.
std::optional<std::string> flash_model_from_env();
std::string default_flash_model();  // flash_model_from_env, else "kestrum-flash"

// The profile a store without a profile file uses; `enabled` stamps enabled_at with now.
LearningProfile default_learning_profile(bool enabled);
// The first broken rule, or success.
base::Result<void> validate_learning_profile(const LearningProfile& profile);
// The validated profile of the store directory, or nullopt when it has no profile file.
// Nothing is written: an older layout is upgraded in memory only.
base::Result<std::optional<LearningProfile>> load_learning_profile(const std::filesystem::path& store_dir);

// The gateway key of the profile's credential from the Pi agent's auth.json
// (PI_CODING_AGENT_DIR, else ~/.pi/agent), trimmed.
base::Result<std::string> read_pi_gateway_api_key(const LearningProfile& profile);

// The body of a 2xx answer; otherwise "provider returned {status}: {body}", transient for
// 429 and 500-599.
base::Result<std::string> admit_response(long status, std::string body);

// The profile's request time-out in milliseconds; seconds too large to count in
// milliseconds saturate instead of wrapping.
std::chrono::milliseconds provider_request_timeout(const LearningProfile& profile);

// The base URL with its path replaced by `path` (the rest kept); a URL that does not
// parse is PROFILE_INVALID with the parser's reason.
base::Result<std::string> url_with_path(std::string_view base_url, std::string_view path);

// The first balanced JSON object in a model's reply text, or nullopt.
std::optional<std::string> extract_json_object(std::string_view text);

}  // namespace brisel::store
