#include "provider_endpoints.hpp"

#include <curl/curl.h>

#include <cstdlib>

#include "agent_files.hpp"
#include "app/settings/text.hpp"
#include "journal_format.hpp"
#include "local_hosts.hpp"
#include "local_models.hpp"
#include "model_config.hpp"
#include "session_paths.hpp"

namespace velinto::native {
namespace {

using settings::lower;

// Configuration values of this build: the public endpoints of the well-known providers.
constexpr const char* kOpenAIBaseURL = "https://api.openai.com/v1";
constexpr const char* kAnthropicBaseURL = "https://api.anthropic.com";
constexpr const char* kOpenRouterBaseURL = "https://openrouter.ai/api/v1";
constexpr const char* kTolvaneDefaultBaseURL = "https://gateway.tolvane.ai/v1";
constexpr const char* kCloudDefaultOrigin = "https://cloud.kestrum.ai";

constexpr const char* kOpenAIStyle = "openai-completions";
constexpr const char* kAnthropicStyle = "anthropic-messages";

struct BuiltIn {
  std::string baseURL;
  std::string apiFormat;
};

std::optional<BuiltIn> builtInEndpoint(const std::string& p) {
  if (p == "openai") return BuiltIn{kOpenAIBaseURL, kOpenAIStyle};
  if (p == "anthropic") return BuiltIn{kAnthropicBaseURL, kAnthropicStyle};
  if (p == "openrouter") return BuiltIn{kOpenRouterBaseURL, kOpenAIStyle};
  if (p == "tolvane" || p == "kestrum") return BuiltIn{NativeSessionRuntime::tolvaneBaseURL(), kOpenAIStyle};
  if (p == "kestrum-cloud") return BuiltIn{NativeSessionRuntime::kestrumCloudOrigin() + "/api/zantheric/v1", kOpenAIStyle};
  // The provider catalog of the usage metering subsystem would answer here; this build has
  // none, so other providers need a configured endpoint.
  return std::nullopt;
}

const std::string* str(const kc::Json& o, std::string_view key) { return stringMember(o, key); }

std::string trimSlashes(std::string s) {
  s = trimmed(s);
  std::size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

// An http(s) URL with a host and without user, password, query or fragment.
bool isValidHTTPBase(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *extra = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    std::string s = scheme ? lower(scheme) : "";
    ok = (s == "http" || s == "https") && host && *host;
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
      if (curl_url_get(u, part, &extra, 0) == CURLUE_OK) ok = false;
      curl_free(extra);
      extra = nullptr;
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

struct ParsedURL {
  std::string scheme, host;
};
std::optional<ParsedURL> parseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<ParsedURL> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    if (scheme && host) out = ParsedURL{lower(scheme), lower(host)};
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::string NativeSessionRuntime::tolvaneBaseURL() {
  const char* env = std::getenv("TOLVANE_BASE_URL");
  std::string value = env ? trimmed(env) : "";
  return value.empty() ? kTolvaneDefaultBaseURL : value;
}

std::string NativeSessionRuntime::kestrumCloudOrigin() {
  const char* env = std::getenv("KESTRUM_CLOUD_ORIGIN");
  return env ? std::string(env) : std::string(kCloudDefaultOrigin);
}

ProviderEndpoint NativeSessionRuntime::resolveProviderEndpoint(const std::string& provider,
                                                                const std::optional<std::string>& modelId,
                                                                const std::optional<std::string>& agentDir) {
  const std::string p = trimmed(provider);
  if (p.empty()) throw command::CommandFailure("No provider selected.");
  if (lower(p).rfind("velinto-local-", 0) == 0) {
    auto found = modelId ? NativeLocalModels::model(p, *modelId) : std::nullopt;
    if (!found) {
      throw command::CommandFailure("The selected local model is not listed. Start its server and reopen the model chooser.");
    }
    return {found->baseURL, kOpenAIStyle, ""};
  }

  const kc::Json providerObject = providerConfig(p, agentDir);
  const kc::Json config = modelId ? modelConfig(p, *modelId, agentDir) : kc::Json::object();
  const auto builtIn = builtInEndpoint(p);
  std::optional<ProviderSettingsEntry> settingsEntry;
  for (auto& e : profileProviderSettings(NativeSessionStore::agentRootURL(agentDir))) {
    if (lower(e.id) == lower(p)) {
      settingsEntry = e;
      break;
    }
  }
  kc::Json override = kc::Json::object(), modelEntry = kc::Json::object();
  if (modelId) {
    if (const kc::Json* o = lastMember(providerObject, "modelOverrides"); o && o->is_object()) {
      if (const kc::Json* v = lastMember(*o, *modelId); v && v->is_object()) override = *v;
    }
    if (const kc::Json* models = lastMember(providerObject, "models"); models && models->is_array()) {
      for (const kc::Json& m : models->items) {
        const std::string* id = str(m, "id");
        if (m.is_object() && id && *id == *modelId) {
          modelEntry = m;
          break;
        }
      }
    }
  }
  std::optional<std::string> localHost;
  if (p == "tavrel") localHost = LocalModelHosts::tavrelBaseURL();
  if (p == "corvantis") localHost = LocalModelHosts::corvantisBaseURL();

  // The first source that has the value; the app's settings entry stops the search even
  // when its value is empty.
  auto pick = [&](std::string_view key, const std::string ProviderSettingsEntry::*field,
                  const std::optional<std::string>& builtInValue, const std::optional<std::string>& localValue) {
    if (const std::string* v = str(override, key)) return *v;
    if (const std::string* v = str(modelEntry, key)) return *v;
    if (settingsEntry) return (*settingsEntry).*field;
    if (const std::string* v = str(providerObject, key)) return *v;
    if (const std::string* v = str(config, key)) return *v;
    if (builtInValue) return *builtInValue;
    if (localValue) return *localValue;
    return std::string();
  };
  std::string baseURL = pick("baseUrl", &ProviderSettingsEntry::baseURL,
                             builtIn ? std::optional<std::string>(builtIn->baseURL) : std::nullopt, localHost);
  std::string apiFormat =
      pick("api", &ProviderSettingsEntry::apiFormat, builtIn ? std::optional<std::string>(builtIn->apiFormat) : std::nullopt,
           localHost ? std::optional<std::string>(kOpenAIStyle) : std::nullopt);
  std::string keySetting;
  if (const std::string* v = str(providerObject, "apiKey")) {
    keySetting = *v;
  } else if (settingsEntry) {
    keySetting = settingsEntry->apiKeyEnv;
  }

  if (baseURL.empty() && !settingsEntry && providerObject.members.empty() && !builtIn && !localHost) {
    throw MissingProvider(p);
  }
  baseURL = trimSlashes(baseURL);
  if (baseURL.empty() || !isValidHTTPBase(baseURL)) {
    throw NativeTransportUnavailable("Provider " + p + " has no valid configured HTTP base URL.");
  }
  if (apiFormat != kOpenAIStyle && apiFormat != kAnthropicStyle) {
    throw NativeTransportUnavailable("Provider " + p + " uses unsupported native API format '" + apiFormat +
                                     "'. Use its Pi session instead.");
  }
  return {baseURL, apiFormat, keySetting};
}

bool NativeSessionRuntime::isLocalModelProvider(const std::string& provider, const std::string& baseURL) {
  if (CLILocalBridges::kindForProvider(provider)) return false;
  if (provider == "tavrel") return true;
  auto url = parseURL(baseURL);
  return url && url->scheme == "http" && (url->host == "127.0.0.1" || url->host == "localhost" || url->host == "::1" ||
                                          url->host == "[::1]");
}

std::string NativeSessionRuntime::classifyProviderFamily(const std::string& provider, const std::string& modelId,
                                                         bool isLocal) {
  if (isLocal) return "local";
  const std::string p = lower(provider), m = lower(modelId);
  auto has = [](const std::string& s, std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  };
  if (has(p, {"anthropic"}) || has(m, {"claude", "opus", "sonnet", "haiku"})) return "anthropic";
  if (has(p, {"openai"}) || has(m, {"gpt-", "codex", "o3", "o4"})) return "openai";
  if (has(p, {"google", "gemini"}) || has(m, {"gemini", "neon", "carbon"})) return "gemini";
  return "tolvane";
}

}  // namespace velinto::native
