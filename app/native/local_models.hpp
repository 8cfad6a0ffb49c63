// Local model servers on this machine: discovery of the OpenAI-compatible servers and the
// command-line agent bridges on fixed loopback ports, the rules that keep only chat
// models, and the one chat request shape sent to them (no credentials, no redirects).
//
//   auto models = NativeLocalModels::refresh(false);           // one shared pass at a time
//   auto m = NativeLocalModels::model("velinto-local-ollama-11434", "qwen3:8b");
//   NativeLocalModels::chatBytes(request, m->provider, m->modelId, onResponse, onBytes);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "json/json.hpp"

namespace velinto::native {

// The command-line agent bridges, one per agent kind, on ports 18090 to 18093. The local
// model servers subsystem starts them; discovery only needs their identity.
struct CLILocalBridgeKind {
  std::string rawValue;     // "agy", "claude", "codex", "cursor"
  std::string displayName;  // "Claude Code (claude)"
  std::string ownedBy;      // "owned_by" of the bridge's models
  std::int64_t defaultContextWindow = 0;
  std::string serviceName() const { return "kestrum-" + rawValue + "-bridge"; }
};

namespace CLILocalBridges {
std::optional<CLILocalBridgeKind> kind(int port);
std::optional<CLILocalBridgeKind> kindForProvider(std::string_view provider);
}  // namespace CLILocalBridges

// Starts the installed bridges before a discovery pass. The default does nothing (no
// bridge starter exists yet); the local model servers subsystem installs its own.
class LocalBridgeStarter {
 public:
  virtual ~LocalBridgeStarter() = default;
  virtual void ensureAllRunningIfInstalled(bool force) = 0;
};

namespace NativeLocalModels {

struct Model {
  std::string provider;  // "velinto-local-" + server id + "-" + port
  std::string modelId;
  std::optional<std::string> displayName;
  std::string serverName;
  std::string baseURL;  // http://127.0.0.1:<port>/v1
  std::optional<std::int64_t> contextWindow;
  bool supportsTools = false;
  bool supportsStreaming = false;
  bool supportsReasoning = false;
  bool isAutomaticCandidate = false;
  bool isHostedBridge = false;
  friend bool operator==(const Model&, const Model&) = default;
};

// The 15 ports every pass probes, and the only ones chat requests may go to.
const std::vector<int>& discoveryPorts();

// ---- eligibility (pure)
bool isRemote(const kc::Json& entry);
bool isChat(const kc::Json& entry);
bool isEligibleModelId(std::string_view id, bool allowHostedPrefix);
bool isKnownNonChatName(std::string_view lowerCasedName);

// ---- discovery
// Joins a pass in flight; otherwise answers the cached list for 10 s after a pass unless
// forced; otherwise probes every port. Never fails.
std::vector<Model> refresh(bool force);
std::optional<Model> model(std::string_view provider, std::string_view modelId);
std::optional<std::pair<std::string, std::string>> firstAvailable();
// The models of the last pass, in discovery order; never starts a pass.
std::vector<Model> cachedModels();
// The models one port serves (Ollama, LM Studio, llama.cpp, ... or a bridge). Never fails.
std::vector<Model> probe(int port, const std::optional<std::string>& checking, bool forceRefresh);
// GET (or POST {"model": showModel} to "/api/show") on 127.0.0.1:port; the top-level
// object, or nothing on any failure: 1 s request timeout, 2 s for the whole exchange,
// status 200 only, body at most 1 MiB.
std::optional<kc::Json> json(int port, std::string_view path, const std::optional<std::string>& showModel);

void setBridgeStarter(std::shared_ptr<LocalBridgeStarter> starter);
// Sends traffic for a discovery port to another loopback port while the URLs keep the
// discovery port (tests run their fake servers on free ports). Empty map: none.
void setPortRedirects(std::map<int, int> redirects);
// Forgets the cached list (tests).
void resetForTesting();
// Passes started since the process began (tests count them).
int passesStarted();

// ---- chat transport
struct ChatRequest {
  std::string url;
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
struct ChatResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Sends a chat request to a discovered server after checking its shape and that the port
// still lists the model. `onBytes` gets the body as it arrives (return false to stop).
// Throws CommandFailure "Invalid request to a discovered model server." or "The selected
// local model is no longer listed by its server.", "Cancelled." when `cancel` is raised,
// and a CommandFailure with the transfer's error when sending fails. `onHead`, when given,
// gets the response head before the first body byte.
ChatResponse chatBytes(const ChatRequest& request, const std::string& provider, const std::string& modelId,
                       const std::function<bool(std::string_view)>& onBytes, const base::CancelToken& cancel = {},
                       const std::function<void(const ChatResponse&)>& onHead = {});

bool isLoopbackURL(const std::optional<std::string>& url);

}  // namespace NativeLocalModels
}  // namespace velinto::native
