#include "turn_request.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cmath>

#include "agent_files.hpp"
#include "app/settings/text.hpp"
#include "base/atomic_file.hpp"
#include "credentials.hpp"
#include "journal_format.hpp"
#include "local_models.hpp"
#include "model_config.hpp"
#include "session_errors.hpp"
#include "session_paths.hpp"
#include "session_runtime.hpp"
#include "turn_coordinator.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
using command::CommandFailure;
using settings::lower;

constexpr const char* kAnthropicOAuthPrefix = "sk-ant-oat";

bool validURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

bool isGateway(const std::string& provider) {
  std::string p = lower(provider);
  return p == "tolvane" || p == "kestrum" || p == "kestrum-cloud";
}

bool validScope(const std::string& scope) {
  if (scope == "personal") return true;
  if (scope.rfind("org:", 0) != 0 || scope.size() == 4 || scope.size() > 132) return false;
  for (char c : scope.substr(4)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::int64_t NSR::nowMs() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<std::int64_t>(std::llround(static_cast<double>(us) / 1000.0));
}

bool NSR::isMCPToolName(const std::string& name) { return name.rfind("mcp__", 0) == 0; }

std::string NSR::activeWalletScope(const std::optional<std::string>& agentDir) {
  const auto file = NativeSessionStore::agentRootURL(agentDir) / "state" / "wallet-scope.txt";
  if (auto text = base::read_private_file(file, 4096)) {
    std::string scope = trimmed(*text);
    if (validScope(scope)) return scope;
  }
  return "personal";
}

IndexedSession NSR::commitTurnInput(const IndexedSession& session, const std::optional<TurnAdmission>& admission,
                                    const std::optional<ModelSelection>& startModel, const std::string& serializedMessage,
                                    const ModelSelection& readyModel, const base::CancelToken& cancel) {
  return NativeTurnCoordinator::shared().mutate(session, [&](IndexedSession current) {
    if (cancel.cancelled()) throw command::CommandCancelled();
    if (admission) {
      SessionContext context = NativeSessionStore::buildSessionContext(current.file, current, LeafSelection::current());
      if (promptBranch(current) != admission->branch || context.model != startModel) {
        throw CommandFailure("The model or conversation branch changed. Your draft is kept here.");
      }
    }
    kc::Json message;
    std::string error;
    if (!kc::parse_json(serializedMessage, message, error)) throw JsonReadFailure(error);
    if (!message.is_object()) throw CommandFailure("Could not serialize the user message.");
    if (!startModel) {
      kc::Json change = kc::Json::object();
      change.put("provider", kc::Json::string_value(readyModel.provider));
      change.put("modelId", kc::Json::string_value(readyModel.modelId));
      try {
        current = NativeSessionRuntime::appendEntry(std::move(current), "model_change", change);
      } catch (const CommittedEntryFailure& f) {
        throw TurnFailure(std::make_exception_ptr(CommittedEntryFailure(f.entryId, f.message())), f.message(), false, false);
      }
    }
    kc::Json fields = kc::Json::object();
    fields.put("message", std::move(message));
    return NativeSessionRuntime::appendEntry(std::move(current), "message", fields);
  });
}

TurnRequest NSR::buildTurnRequest(const TurnRequestInputs& in, const RequestBodyBuilder& requestBody) {
  SessionContext context =
      in.context ? *in.context : NativeSessionStore::buildSessionContext(in.session.file, in.session, LeafSelection::current());
  if (in.thinkingOverride) context.thinkingLevel = *in.thinkingOverride;
  const kc::Json model = modelConfig(in.provider, in.modelId, in.agentDir);

  TurnRequest turn;
  turn.anthropic = in.endpoint.apiFormat == "anthropic-messages";
  const std::string& base = in.endpoint.baseURL;
  std::string url;
  if (turn.anthropic) {
    bool endsInV1 = base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0;
    url = base + (endsInV1 ? "/messages" : "/v1/messages");
  } else {
    url = base + "/chat/completions";
  }
  if (!validURL(url)) throw CommandFailure("Invalid endpoint URL " + url + ".");

  ModelRequest& r = turn.request;
  r.url = url;
  r.method = "POST";
  r.timeoutSeconds = 210;
  r.setHeader("Content-Type", "application/json");

  const kc::Json providerSettings = in.isLocalProvider ? kc::Json::object() : providerConfig(in.provider, in.agentDir);
  if (isGateway(in.provider)) {
    r.setHeader("X-Tolvane-Session-ID", in.session.sessionId);
  } else if (CLILocalBridges::kindForProvider(in.provider)) {
    r.setHeader("X-Session-ID", in.session.sessionId);
  }

  if (turn.anthropic) {
    if (in.apiKey.find(kAnthropicOAuthPrefix) != std::string::npos) {
      throw CommandFailure("Anthropic OAuth requires the Pi authentication transport.");
    }
    r.setHeader("x-api-key", in.apiKey);
    r.setHeader("anthropic-version", "2023-06-01");
    if (const kc::Json* authHeader = lastMember(providerSettings, "authHeader"); authHeader && authHeader->is_true()) {
      r.setHeader("Authorization", "Bearer " + in.apiKey);
    }
  } else if (!in.isLocalProvider && !in.apiKey.empty()) {
    r.setHeader("Authorization", "Bearer " + in.apiKey);
    if (in.provider == "kestrum-cloud") {
      std::string scope = activeWalletScope(in.agentDir);
      if (scope != "personal") r.setHeader("X-Kestrum-Wallet-Scope", scope);
    }
  }

  if (const kc::Json* headers = lastMember(model, "headers"); headers && headers->is_object()) {
    bool allStrings = true;
    for (const auto& [name, value] : headers->members) allStrings = allStrings && value.is_string();
    if (allStrings) {
      for (const auto& [name, value] : headers->members) {
        std::string n = lower(name);
        if (n == "authorization" || n == "x-api-key") {
          throw CommandFailure("Provider " + in.provider + " configures custom authentication headers; use its Pi session.");
        }
      }
      for (const auto& [name, value] : headers->members) {
        r.setHeader(name, resolveConfigValue(value.text, in.provider, in.agentDir));
      }
    }
  }

  RequestBodyInputs body{in.modelId,   model,        std::move(context),  in.provider,
                         in.cwd,       in.agentDir,  turn.anthropic,      in.tools,
                         in.streaming, in.allowSubagent, in.taskHandoffContext, in.workContext};
  r.body = kc::write_json_utf8_safe(requestBody(body));

  turn.supportsFinishReason = true;
  if (const kc::Json* compat = lastMember(model, "compat"); compat && compat->is_object()) {
    if (const kc::Json* v = lastMember(*compat, "supportsFinishReason"); v && v->is_bool()) turn.supportsFinishReason = v->is_true();
  }
  turn.supportsImages = declaresImageInput(model);
  return turn;
}

}  // namespace velinto::native
