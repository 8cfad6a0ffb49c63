#include "app/settings/endpoint_probe.hpp"
#include "app/settings/pi_runtime_config.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <chrono>

#include "app/native/http_stream.hpp"
#include "app/native/local_models.hpp"
#include "app/native/runtime/agent_files.hpp"
#include "app/native/runtime/credentials.hpp"
#include "app/settings/text.hpp"

namespace velinto::settings {
namespace json = boost::json;

namespace {

bool isURL(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  return parsed && !parsed->scheme().empty() && parsed->has_authority();
}

std::string trimmedBase(const std::string& baseURL) {
  std::string base = trimmed(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

EndpointProbeResult failure(std::string message, int latencyMs = 0) { return {false, latencyMs, {}, std::move(message)}; }

}  // namespace

std::string endpointModelsURL(const std::string& baseURL) {
  const std::string base = trimmedBase(baseURL);
  const std::string url = base + (base.ends_with("/v1") ? "/models" : "/v1/models");
  if (!isURL(base) || !isURL(url)) return {};
  return url;
}

EndpointProbeResult probeEndpoint(const std::string& baseURL, const std::string& apiKeySpec,
                                  const std::string& providerId, const std::string& agentDir,
                                  const std::function<bool(const std::string& command)>& approveKeyCommand) {
  const std::string base = trimmedBase(baseURL);
  const std::string url = endpointModelsURL(baseURL);
  if (url.empty()) return failure("Invalid URL");
  // A command the user typed or imported runs only once approved; the ones the app wrote
  // itself (its keychain read, the local servers' token files) need no question.
  if (const std::string spec = trimmed(apiKeySpec);
      spec.starts_with("!") && !PiRuntimeConfig::isAppKeyCommand(spec, providerId, agentDir)) {
    if (!approveKeyCommand || !approveKeyCommand(spec.substr(1))) return failure(kKeyCommandNotApproved);
  }
  const bool loopback = native::NativeLocalModels::isLoopbackURL(base);

  // The credential the runtime would send; for the gateway it checks, under the pairing
  // lock, that the probed address is the gateway's own before the key is read.
  std::string credential;
  try {
    credential = native::NativeSessionRuntime::chatCredential(
        trimmed(providerId), agentDir, apiKeySpec.empty() ? std::nullopt : std::optional(apiKeySpec), base, std::nullopt);
  } catch (const native::MissingCredential& e) {
    if (!loopback) return failure(e.what());
  } catch (const std::exception& e) {
    return failure(e.what());
  }

  native::HttpExchange exchange{.url = url, .method = "GET", .headers = {}, .body = {}};
  if (!credential.empty()) exchange.headers.emplace_back("Authorization", "Bearer " + credential);
  exchange.totalTimeoutMs = 8000;
  std::string body;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = native::performHttpExchange(
      exchange, loopback ? native::HttpRoute::loopback : native::HttpRoute::internet, [](const native::HttpHead&) {},
      [&](std::string_view piece) {
        body.append(piece);
        return body.size() <= (16u << 20);  // a model list is small; stop reading a runaway body
      },
      {});
  const int latency = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (outcome.error && !outcome.headSeen) return failure(*outcome.error);
  if (!outcome.headSeen || outcome.head.status == 0) return failure("No HTTP response", latency);
  const int status = outcome.head.status;
  if (status < 200 || status > 299) return failure("HTTP " + std::to_string(status), latency);

  std::error_code ec;
  json::value document = json::parse(body, ec);
  if (ec) return failure(ec.message());
  const auto* data = document.is_object() ? document.get_object().if_contains("data") : nullptr;
  if (!data || !data->is_array()) return failure("The server did not return a model list.", latency);
  std::vector<std::string> ids;
  for (const auto& element : data->get_array()) {
    const auto* id = element.is_object() ? element.get_object().if_contains("id") : nullptr;
    if (!id || !id->is_string() || id->get_string().empty())
      return failure("The server did not return a model list.", latency);
    ids.emplace_back(id->get_string());
  }
  std::sort(ids.begin(), ids.end());
  std::string message =
      "Reachable \u00B7 " + std::to_string(ids.size()) + " models \u00B7 " + std::to_string(latency) + " ms";
  return {true, latency, std::move(ids), std::move(message)};
}

}  // namespace velinto::settings
