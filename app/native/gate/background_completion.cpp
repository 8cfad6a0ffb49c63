#include "background_completion.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "anthropic_messages.hpp"
#include "app/settings/profile_publication.hpp"
#include "base/utf8.hpp"
#include "cascade_configuration.hpp"
#include "credentials.hpp"
#include "gate_text.hpp"
#include "http_stream.hpp"
#include "local_hosts.hpp"
#include "local_models.hpp"
#include "provider_endpoints.hpp"
#include "ready_model.hpp"
#include "session_context.hpp"
#include "session_errors.hpp"
#include "turn_request.hpp"

namespace velinto::native::NativeInputGate {
namespace {

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isDiscoveredProvider(const std::string& provider) { return lowered(provider).rfind("velinto-local-", 0) == 0; }

bool isLoopbackHost(std::string host) {
  host = lowered(host);
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

const char* kNotAllowed = "The current routing and consent settings do not allow this background request.";

std::string body(const CompletionRequest& r, bool anthropic) {
  kc::Json messages = kc::Json::array();
  if (!anthropic) {
    kc::Json system = kc::Json::object();
    system.put("role", kc::Json::string_value("system"));
    system.put("content", kc::Json::string_value(r.systemPrompt));
    messages.push(std::move(system));
  }
  for (const auto& m : r.messages) {
    if (m.role.empty() || m.content.empty()) continue;
    if (anthropic) {
      const std::string role = m.role == "assistant" ? "assistant" : "user";
      if (!messages.items.empty() && messages.items.back().find("role")->text == role) {
        messages.items.back().find("content")->text += "\n\n" + m.content;
        continue;
      }
      kc::Json out = kc::Json::object();
      out.put("role", kc::Json::string_value(role));
      out.put("content", kc::Json::string_value(m.content));
      messages.push(std::move(out));
    } else {
      kc::Json out = kc::Json::object();
      out.put("role", kc::Json::string_value(m.role));
      out.put("content", kc::Json::string_value(m.content));
      messages.push(std::move(out));
    }
  }
  kc::Json doc = kc::Json::object();
  doc.put("model", kc::Json::string_value(r.model.modelId));
  doc.put("max_tokens", kc::Json::number_value(static_cast<double>(r.maxTokens)));
  if (anthropic) doc.put("system", kc::Json::string_value(r.systemPrompt));
  doc.put("messages", std::move(messages));
  doc.put("stream", kc::Json::boolean_value(false));
  return kc::write_json(doc);
}

std::string extractAnswer(const kc::Json& doc, bool anthropic) {
  if (anthropic) {
    const kc::Json* content = doc.find("content");
    if (!content || !content->is_array()) return {};
    std::string text;
    bool first = true;
    for (const auto& block : content->items) {
      if (!block.is_object()) continue;
      const kc::Json* type = block.find("type");
      const kc::Json* t = block.find("text");
      if (!type || !type->is_string() || type->text != "text" || !t || !t->is_string()) continue;
      text += (first ? "" : "\n") + t->text;
      first = false;
    }
    return text;
  }
  const kc::Json* choices = doc.find("choices");
  if (!choices || !choices->is_array() || choices->items.empty() || !choices->items[0].is_object()) return {};
  const kc::Json* message = choices->items[0].find("message");
  if (!message || !message->is_object()) return {};
  return NativeSessionRuntime::extractText(message->find("content"));
}

}  // namespace

bool allowsHostedBackground(const std::string& provider) {
  if (!hostedTiersAllowed()) return false;
  if (provider == "kestrum-cloud") return !askBeforePaidCloudEnabled();
  return true;
}

bool isLocalRoute(const std::string& provider, const std::string& modelId, const std::string& baseURL) {
  if (CLILocalBridges::kindForProvider(provider)) return false;
  if (provider == "tavrel") return LocalModelHosts::serves(baseURL, LocalModelHosts::kTavrelPort);
  if (provider == "corvantis") return LocalModelHosts::serves(baseURL, LocalModelHosts::kCorvantisPort);
  auto model = NativeLocalModels::model(provider, modelId);
  return model && model->baseURL == baseURL;
}

BackgroundModel resolveBackgroundModel(const IndexedSession& session, const std::optional<std::string>& agentDir) {
  if (auto gateway = hostedGateway(agentDir)) return {gateway->provider, "kestrum-flash"};
  SessionContext context = NativeSessionStore::buildSessionContext(session.file, session, LeafSelection::current());
  if (context.model && context.model->provider != "kestrum-auto") {
    const ModelSelection& m = *context.model;
    std::optional<ProviderEndpoint> endpoint;
    try {
      endpoint = NativeSessionRuntime::resolveProviderEndpoint(m.provider, m.modelId, agentDir);
    } catch (const std::exception&) {
    }
    if (allowsHostedBackground(m.provider)) return {m.provider, m.modelId};
    if (endpoint && isLocalRoute(m.provider, m.modelId, endpoint->baseURL)) return {m.provider, m.modelId};
  }
  if (!NativeLocalModels::firstAvailable()) {
    try {
      NativeLocalModels::refresh(false);
    } catch (const std::exception&) {
    }
  }
  if (auto local = NativeSessionRuntime::firstLocalModel(agentDir, std::nullopt, false)) {
    return {local->selection.provider, local->selection.modelId};
  }
  throw CommandFailure("No local model is available. Open Settings > Models to install one, or select a model explicitly.");
}

CompletionResult runSingleShotModelCompletion(const CompletionRequest& r) {
  const std::string& provider = r.model.provider;
  const std::string& modelId = r.model.modelId;
  const ProviderEndpoint endpoint = NativeSessionRuntime::resolveProviderEndpoint(provider, modelId, r.agentDir);
  const bool local = isLocalRoute(provider, modelId, endpoint.baseURL);
  if (!local && !allowsHostedBackground(provider)) throw CommandFailure(kNotAllowed);
  NativeSessionRuntime::startLocalModelHost(provider, endpoint.baseURL);

  std::string credential;
  if (!isDiscoveredProvider(provider)) {
    const std::string trimmedProvider = gate::trimmed(provider);
    std::optional<std::string> spec;
    if (!endpoint.apiKeyEnv.empty()) spec = endpoint.apiKeyEnv;
    if (trimmedProvider == "tolvane-gateway") {
      std::lock_guard<std::mutex> guard(settings::tolvanePairingLock());
      if (auto first = boost::urls::parse_uri(endpoint.baseURL)) {
        const std::string fresh = NativeSessionRuntime::resolveProviderEndpoint(trimmedProvider, modelId, r.agentDir).baseURL;
        auto again = boost::urls::parse_uri(fresh);
        if (!again || again->buffer() != first->buffer()) throw CommandFailure("The Tolvane endpoint changed. Try again.");
      }
      credential = NativeSessionRuntime::resolveStoredAPIKey(trimmedProvider, r.agentDir, spec);
    } else {
      credential = NativeSessionRuntime::resolveStoredAPIKey(trimmedProvider, r.agentDir, spec);
    }
  }

  const bool anthropic = endpoint.apiFormat == "anthropic-messages";
  std::string url;
  if (anthropic) {
    const bool endsV1 = endpoint.baseURL.size() >= 3 && endpoint.baseURL.compare(endpoint.baseURL.size() - 3, 3, "/v1") == 0;
    url = endpoint.baseURL + (endsV1 ? "/messages" : "/v1/messages");
  } else {
    url = endpoint.baseURL + "/chat/completions";
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw CommandFailure("Invalid background model URL " + url + ".");
  // A key is never sent in the clear to another machine.
  if (!credential.empty() && parsed->scheme() != "https" && !isLoopbackHost(std::string(parsed->host()))) {
    throw CommandFailure("The endpoint of " + provider + " is not https, so its API key is not sent to " +
                         std::string(parsed->host()) + ". Use an https endpoint.");
  }

  HttpHeaders headers{{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}};
  const std::string lowerProvider = lowered(provider);
  if ((lowerProvider == "tolvane" || lowerProvider == "kestrum" || lowerProvider == "kestrum-cloud") && !r.sessionId.empty()) {
    headers.emplace_back("X-Tolvane-Session-ID", r.sessionId);
  }
  // An empty key is left out rather than sent as an empty credential.
  if (anthropic) {
    if (!credential.empty()) headers.emplace_back("x-api-key", credential);
    headers.emplace_back("anthropic-version", "2023-06-01");
  } else {
    if (!isDiscoveredProvider(provider) && !credential.empty()) headers.emplace_back("Authorization", "Bearer " + credential);
    if (provider == "kestrum-cloud") {
      const std::string scope = NativeSessionRuntime::activeWalletScope(r.agentDir);
      if (scope != "personal") headers.emplace_back("X-Kestrum-Wallet-Scope", scope);
    }
  }
  const std::string requestBody = body(r, anthropic);

  int status = 0;
  std::string received;
  auto collect = [&](std::string_view bytes) {
    received.append(bytes);
    return true;
  };
  const long timeoutMs = static_cast<long>(r.timeoutSeconds * 1000);
  if (!local && !allowsHostedBackground(provider)) throw CommandFailure(kNotAllowed);  // asked again right before sending
  if (isDiscoveredProvider(provider)) {
    NativeLocalModels::ChatRequest chat{.url = url, .method = "POST", .headers = headers, .body = requestBody};
    auto response = NativeLocalModels::chatBytes(chat, provider, modelId, collect, r.cancel);
    status = response.status;
  } else {
    HttpExchange exchange{.url = url, .method = "POST", .headers = headers, .body = requestBody};
    exchange.connectTimeoutMs = timeoutMs;
    exchange.idleTimeoutSeconds = std::max<long>(1, timeoutMs / 1000);
    exchange.totalTimeoutMs = timeoutMs;
    HttpOutcome outcome = performHttpExchange(exchange, local ? HttpRoute::loopback : HttpRoute::internet,
                                              [&](const HttpHead& head) { status = head.status; }, collect, r.cancel);
    if (outcome.cancelled) throw command::CommandCancelled();
    if (outcome.error) throw CommandFailure("Background model " + provider + "/" + modelId + " could not be reached: " + *outcome.error);
  }
  if (status < 200 || status > 299) {
    throw CommandFailure("Background model " + provider + "/" + modelId + " returned HTTP " + std::to_string(status) + ": " +
                         base::utf8::lossy(received.substr(0, 400)));
  }
  kc::Json doc;
  std::string error;
  if (!kc::parse_json(received, doc, error) || !doc.is_object()) {
    throw CommandFailure("Background model returned unreadable JSON.");
  }
  CompletionResult result;
  if (const kc::Json* model = doc.find("model"); model && model->is_string()) result.responseModel = model->text;
  result.text = extractAnswer(doc, anthropic);
  return result;
}

std::string stripMarkdownCodeFence(const std::string& text) {
  const std::string t = gate::trimmed(text);
  if (t.rfind("```", 0) != 0) return t;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = t.find('\n', start);
    lines.push_back(t.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  lines.erase(lines.begin());
  if (!lines.empty()) {
    const std::string& last = lines.back();
    const std::size_t first = last.find_first_not_of(" \t");
    if (first != std::string::npos && last.compare(first, 3, "```") == 0) lines.pop_back();
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  return gate::trimmed(joined);
}

}  // namespace velinto::native::NativeInputGate
