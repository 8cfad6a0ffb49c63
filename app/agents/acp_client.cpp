// ACPClient: launch, framing, request correlation, handshake, sessions, prompts, stop.
#include <algorithm>
#include <cctype>

#include "app/agents/acp_client_impl.hpp"
#include "app/agents/agent_errors.hpp"
#include "app/agents/text_util.hpp"
#include "app/agents/vision_bridge.hpp"

namespace velinto::agents {

namespace {
constexpr const char* kFullAccessFlag = "--dangerously-skip-permissions";

// "accept-edits" -> "Accept-Edits": first letter of each word up, the rest down.
std::string capitalizedWords(std::string_view id) {
  std::string out(id);
  bool wordStart = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      c = static_cast<char>(wordStart ? std::toupper(u) : std::tolower(u));
      wordStart = false;
    } else {
      wordStart = true;
    }
  }
  return out;
}

const ACPConfigOption* firstModeOrModelOption(const std::vector<ACPConfigOption>& options,
                                              std::string_view which) {
  for (const auto& option : options)
    if (option.id == which || option.category == which) return &option;
  return nullptr;
}
}  // namespace

std::shared_ptr<InvisibleAgentClient> makeACPClient(TransportLauncher launcher) {
  return std::make_shared<ACPClient>(std::move(launcher));
}

json::object mcpServerObject(const ACPMCPServerConfig& server) {
  json::array headers;
  for (const auto& header : server.headers)
    headers.push_back(json::object{{"name", header.name}, {"value", header.value}});
  return {{"type", server.type},
          {"name", server.name},
          {"url", server.url},
          {"headers", std::move(headers)}};
}

ACPClient::ACPClient(TransportLauncher launcher)
    : JsonRpcClientBase(std::move(launcher), kStderrRingBytes, kMaxLineBytes,
                        "ACP stdin is closed") {}

ACPClient::~ACPClient() {
  finishStreamEarly();
  std::lock_guard lock(mu_);
  stopLocked();
}

std::vector<std::string> ACPClient::buildEffectiveArgs(const std::vector<std::string>& base,
                                                       bool fullAccess) {
  std::vector<std::string> args = base;
  if (fullAccess && std::find(args.begin(), args.end(), kFullAccessFlag) == args.end())
    args.push_back(kFullAccessFlag);
  return args;
}

// ---------------------------------------------------------------------------------------
// Start and sessions

std::shared_ptr<ACPEventStream> ACPClient::start(const std::string& executablePath,
                                                 const std::vector<std::string>& arguments,
                                                 const std::string& cwd, bool fullAccess,
                                                 const std::optional<std::string>& resumeSessionId,
                                                 const std::vector<ACPMCPServerConfig>& mcpServers) {
  stop();
  std::shared_ptr<ACPEventStream> stream;
  {
    std::lock_guard lock(mu_);
    launch_ = {executablePath, arguments, cwd, fullAccess, mcpServers};
    launchLocked(executablePath, buildEffectiveArgs(arguments, fullAccess), cwd);
    stream = streamLocked();
  }
  try {
    json::object params{
        {"protocolVersion", 1},
        {"clientCapabilities", json::object{}},
        {"clientInfo", json::object{{"name", "Velinto"}, {"version", appShortVersion()}}}};
    const json::object result = rpc("initialize", std::move(params));
    ACPAgentCapabilities caps;
    {
      std::lock_guard lock(mu_);
      initSnapshot_ = parseInitializeResult(result);
      agentInfo_ = initSnapshot_->agentInfo;
      authMethods_ = initSnapshot_->authMethods;
      caps = initSnapshot_->capabilities;
      yieldLocked(ACPEvent{ACPEvent::Initialized{*initSnapshot_}});
    }
    const bool resuming = resumeSessionId && !resumeSessionId->empty();
    if (resuming && caps.resumeSession) {
      openResumedSession(*resumeSessionId, cwd, mcpServers);
    } else if (resuming && caps.loadSession) {
      loadSession(*resumeSessionId, cwd, mcpServers);
    } else if (resuming) {
      throw CommandFailure("This CLI cannot resume saved sessions in Velinto.");
    } else {
      openNewSession(cwd, mcpServers);
    }
  } catch (...) {
    // A run that failed to shake hands or open its session is stopped at once rather than
    // left running unseen until the next start.
    stop();
    throw;
  }
  return stream;
}

ACPSessionSnapshot ACPClient::openNewSession(
    const std::optional<std::string>& cwd,
    const std::optional<std::vector<ACPMCPServerConfig>>& mcpServers) {
  return openSession("session/new", std::nullopt, cwd, mcpServers);
}

ACPSessionSnapshot ACPClient::openResumedSession(
    const std::string& sessionId, const std::optional<std::string>& cwd,
    const std::optional<std::vector<ACPMCPServerConfig>>& mcpServers) {
  return openSession("session/resume", sessionId, cwd, mcpServers);
}

ACPSessionSnapshot ACPClient::loadSession(
    const std::string& sessionId, const std::optional<std::string>& cwd,
    const std::optional<std::vector<ACPMCPServerConfig>>& mcpServers) {
  return openSession("session/load", sessionId, cwd, mcpServers);
}

ACPSessionSnapshot ACPClient::openSession(
    const char* method, const std::optional<std::string>& sessionId,
    const std::optional<std::string>& cwd,
    const std::optional<std::vector<ACPMCPServerConfig>>& mcpServers) {
  json::object params;
  {
    std::lock_guard lock(mu_);
    const std::string dir = cwd && !cwd->empty() ? *cwd : launch_.cwd;
    if (mcpServers) launch_.mcpServers = *mcpServers;
    toolCache_.clear();
    if (sessionId) params["sessionId"] = *sessionId;
    params["cwd"] = dir;
    json::array servers;
    for (const auto& server : launch_.mcpServers) servers.push_back(mcpServerObject(server));
    params["mcpServers"] = std::move(servers);
  }
  const json::object result = rpc(method, std::move(params));
  ACPSessionSnapshot snapshot = parseSessionResponse(result, sessionId);
  if (sessionId && snapshot.sessionId != *sessionId) {
    throw CommandFailure(std::string(method) == "session/resume"
                             ? "The CLI resumed a different session."
                             : "The CLI loaded a different session.");
  }
  std::lock_guard lock(mu_);
  sessionID_ = snapshot.sessionId;
  availableModes_ = snapshot.modes;
  currentModeId_ = snapshot.currentModeId;
  availableModels_ = snapshot.models;
  currentModelId_ = snapshot.currentModelId;
  configOptions_ = snapshot.configOptions;
  tierName_ = snapshot.tierName;
  yieldLocked(ACPEvent{ACPEvent::SessionReady{snapshot}});
  return snapshot;
}

void ACPClient::closeCurrentSession() {
  // Nothing in the app closes sessions; forgetting the session is all this does.
  std::lock_guard lock(mu_);
  sessionID_.reset();
  toolCache_.clear();
}

std::vector<ACPSessionSummary> ACPClient::listSessions(const std::optional<std::string>&) {
  return {};
}

// ---------------------------------------------------------------------------------------
// Handshake and session results

ACPInitializeSnapshot ACPClient::parseInitializeResult(const json::object& result) {
  ACPInitializeSnapshot snapshot;
  snapshot.protocolVersion = json::intAt(result, "protocolVersion").value_or(1);
  static const json::object kEmpty;
  const json::object* info = json::objectAt(result, "agentInfo");
  if (!info) info = &kEmpty;
  snapshot.agentInfo.name = json::stringAt(*info, "name").value_or("ACP Agent");
  snapshot.agentInfo.version = json::stringAt(*info, "version").value_or("");

  const json::object* caps = json::objectAt(result, "agentCapabilities");
  if (!caps) caps = &kEmpty;
  const json::object* sessionCaps = json::objectAt(*caps, "sessionCapabilities");
  if (!sessionCaps) sessionCaps = &kEmpty;
  const json::object* promptCaps = json::objectAt(*caps, "promptCapabilities");
  if (!promptCaps) promptCaps = &kEmpty;

  auto& c = snapshot.capabilities;
  if (auto load = json::boolAt(*caps, "loadSession")) c.loadSession = *load;
  else if (auto load2 = json::boolAt(*caps, "load_session")) c.loadSession = *load2;
  else c.loadSession = sessionCaps->contains("load");
  c.resumeSession = sessionCaps->contains("resume");
  c.listSessions = sessionCaps->contains("list");
  c.closeSession = sessionCaps->contains("close");
  c.supportsImages = json::boolAt(*promptCaps, "image").value_or(false);
  c.supportsEmbeddedContext = json::boolAt(*promptCaps, "embeddedContext").value_or(false);
  const json::object* meta = json::objectAt(*caps, "_meta");
  const json::object* antigravity = meta ? json::objectAt(*meta, "antigravity") : nullptr;
  const json::object* systemPrompt = antigravity ? json::objectAt(*antigravity, "systemPrompt") : nullptr;
  c.supportsSystemPromptAppend = systemPrompt && json::boolAt(*systemPrompt, "append").value_or(false);

  if (const json::array* methods = json::arrayAt(result, "authMethods")) {
    for (const json::value& entry : *methods) {
      if (!entry.is_object()) continue;
      const json::object& m = entry.get_object();
      auto id = json::nonEmptyStringAt(m, "id");
      if (!id) continue;
      snapshot.authMethods.push_back(
          {*id, json::stringAt(m, "name").value_or(*id), json::stringAt(m, "description").value_or("")});
    }
  }
  return snapshot;
}

std::vector<ACPConfigOption> ACPClient::parseConfigOptions(const json::array& list) {
  std::vector<ACPConfigOption> options;
  for (const json::value& entry : list) {
    if (!entry.is_object()) continue;
    const json::object& o = entry.get_object();
    auto id = json::nonEmptyStringAt(o, "id");
    if (!id) continue;
    ACPConfigOption option;
    option.id = *id;
    option.name = json::stringAt(o, "name").value_or(*id);
    option.category = json::stringAt(o, "category").value_or(*id);
    option.currentValue = json::stringAt(o, "currentValue").value_or("");
    if (const json::array* choices = json::arrayAt(o, "options")) {
      for (const json::value& choice : *choices) {
        if (!choice.is_object()) continue;
        auto value = json::stringAt(choice.get_object(), "value");
        if (!value) continue;
        option.options.push_back({*value, json::stringAt(choice.get_object(), "name").value_or(*value),
                                  json::stringAt(choice.get_object(), "description").value_or("")});
      }
    }
    options.push_back(std::move(option));
  }
  return options;
}

ACPSessionSnapshot ACPClient::parseSessionResponse(const json::object& result,
                                                   const std::optional<std::string>& fallbackId) {
  ACPSessionSnapshot snapshot;
  if (auto id = json::stringAt(result, "sessionId")) snapshot.sessionId = *id;
  else if (fallbackId) snapshot.sessionId = *fallbackId;
  else snapshot.sessionId = text::newUUID();

  if (const json::object* modes = json::objectAt(result, "modes")) {
    snapshot.currentModeId = json::stringAt(*modes, "currentModeId");
    if (const json::array* list = json::arrayAt(*modes, "availableModes")) {
      for (const json::value& entry : *list) {
        if (!entry.is_object()) continue;
        auto id = json::nonEmptyStringAt(entry.get_object(), "id");
        if (!id) continue;
        snapshot.modes.push_back({*id, json::stringAt(entry.get_object(), "name").value_or(capitalizedWords(*id)),
                                  json::stringAt(entry.get_object(), "description").value_or("")});
      }
    }
  }
  if (const json::object* models = json::objectAt(result, "models")) {
    snapshot.currentModelId = json::stringAt(*models, "currentModelId");
    if (const json::array* list = json::arrayAt(*models, "availableModels")) {
      for (const json::value& entry : *list) {
        if (!entry.is_object()) continue;
        auto id = json::nonEmptyStringAt(entry.get_object(), "modelId");
        if (!id) continue;
        snapshot.models.push_back({*id, json::stringAt(entry.get_object(), "name").value_or(*id)});
      }
    }
  }
  if (const json::array* list = json::arrayAt(result, "configOptions"))
    snapshot.configOptions = parseConfigOptions(*list);

  const ACPConfigOption* modeOption = firstModeOrModelOption(snapshot.configOptions, "mode");
  if (snapshot.modes.empty() && modeOption)
    for (const auto& choice : modeOption->options)
      snapshot.modes.push_back({choice.value, choice.name, choice.description});
  if (!snapshot.currentModeId && modeOption) snapshot.currentModeId = modeOption->currentValue;

  const json::object* meta = json::objectAt(result, "_meta");
  const json::object* antigravity = meta ? json::objectAt(*meta, "antigravity") : nullptr;
  const json::object* tier = antigravity ? json::objectAt(*antigravity, "tier") : nullptr;
  if (tier) snapshot.tierName = json::stringAt(*tier, "name");
  return snapshot;
}

void ACPClient::syncDerivedConfigFieldsLocked(const std::vector<ACPConfigOption>& options) {
  if (const auto* mode = firstModeOrModelOption(options, "mode"); mode && !mode->currentValue.empty())
    currentModeId_ = mode->currentValue;
  if (const auto* model = firstModeOrModelOption(options, "model"); model && !model->currentValue.empty())
    currentModelId_ = model->currentValue;
}

// ---------------------------------------------------------------------------------------
// Mode, configuration, sign-in, prompt, cancel

void ACPClient::setMode(const std::string& modeId) {
  std::optional<std::string> session;
  {
    std::lock_guard lock(mu_);
    session = sessionID_;
  }
  if (!session) throw HarnessSecurityError::rpcFailed("ACP session not initialized");
  rpc("session/set_mode", {{"sessionId", *session}, {"modeId", modeId}});
  std::lock_guard lock(mu_);
  currentModeId_ = modeId;
  for (auto& option : configOptions_) {
    if (option.id == "mode" || option.category == "mode") {
      option.currentValue = modeId;
      yieldLocked(ACPEvent{ACPEvent::ConfigOptionsUpdated{configOptions_}});
      break;
    }
  }
  yieldLocked(ACPEvent{ACPEvent::ModeChanged{modeId}});
}

void ACPClient::setConfigOption(const std::string& id, const std::string& value) {
  std::optional<std::string> session;
  {
    std::lock_guard lock(mu_);
    session = sessionID_;
  }
  if (!session) throw HarnessSecurityError::rpcFailed("ACP session not initialized");
  const json::object result =
      rpc("session/set_config_option", {{"sessionId", *session}, {"configId", id}, {"value", value}});
  std::lock_guard lock(mu_);
  if (const json::array* list = json::arrayAt(result, "configOptions")) {
    auto options = parseConfigOptions(*list);
    if (!options.empty()) {
      configOptions_ = std::move(options);
      syncDerivedConfigFieldsLocked(configOptions_);
      yieldLocked(ACPEvent{ACPEvent::ConfigOptionsUpdated{configOptions_}});
      return;
    }
  }
  for (auto& option : configOptions_) {
    if (option.id == id) {
      option.currentValue = value;
      syncDerivedConfigFieldsLocked(configOptions_);
      yieldLocked(ACPEvent{ACPEvent::ConfigOptionsUpdated{configOptions_}});
      return;
    }
  }
}

void ACPClient::authenticate(const std::string& methodId) {
  rpc("authenticate", {{"methodId", methodId}});
}

ACPUsageSnapshot ACPClient::parsePromptUsage(const json::object& usage) {
  ACPUsageSnapshot snapshot;
  snapshot.kind = ACPUsageSnapshot::Kind::turn;
  snapshot.inputTokens = json::truncatedIntAt(usage, "inputTokens");
  snapshot.outputTokens = json::truncatedIntAt(usage, "outputTokens");
  snapshot.cachedReadTokens = json::truncatedIntAt(usage, "cachedReadTokens");
  snapshot.thoughtTokens = json::truncatedIntAt(usage, "thoughtTokens");
  snapshot.totalTokens = json::truncatedIntAt(usage, "totalTokens");
  snapshot.cacheWriteTokens = json::truncatedIntAt(usage, "cachedWriteTokens");
  return snapshot;
}

ACPTurnOutcome ACPClient::prompt(const std::string& text,
                                 const std::vector<ACPImageAttachment>& images,
                                 const std::vector<std::string>& resourceLinks) {
  std::optional<std::string> session;
  bool takesImages = true;
  {
    std::lock_guard lock(mu_);
    session = sessionID_;
    takesImages = !initSnapshot_ || initSnapshot_->capabilities.supportsImages;
  }
  if (!session) throw HarnessSecurityError::rpcFailed("ACP session not initialized");

  json::array blocks;
  if (takesImages)
    for (const auto& image : images)
      blocks.push_back(json::object{{"type", "image"}, {"mimeType", image.mimeType}, {"data", image.base64Data}});
  for (const auto& link : resourceLinks)
    blocks.push_back(json::object{{"type", "resource_link"},
                                  {"uri", text::linkAbsoluteString(link)},
                                  {"name", text::linkLastPathComponent(link)}});
  std::string promptText = text;
  if (!takesImages && !images.empty()) {
    const auto& host = ACPTransportLauncher::hostEnvironment();
    const auto agentDir = host.find("PI_CODING_AGENT_DIR");
    promptText = buildTextOnlyVisionBridgeText(
        text, images, agentDir == host.end() ? std::nullopt : std::optional(agentDir->second));
  }
  if (!promptText.empty()) blocks.push_back(json::object{{"type", "text"}, {"text", promptText}});

  const json::object result =
      rpc("session/prompt", {{"sessionId", *session}, {"prompt", std::move(blocks)}});
  ACPTurnOutcome outcome;
  outcome.stopReason = json::stringAt(result, "stopReason").value_or("end_turn");
  if (const json::object* usage = json::objectAt(result, "usage")) {
    outcome.usage = parsePromptUsage(*usage);
    std::lock_guard lock(mu_);
    yieldLocked(ACPEvent{ACPEvent::UsageUpdated{*outcome.usage}});
  }
  return outcome;
}

void ACPClient::cancel() {
  std::shared_ptr<PipeEnd> input;
  std::optional<std::string> session;
  {
    std::lock_guard lock(mu_);
    session = sessionID_;
    input = inputLocked();
  }
  if (!session) return;
  try {
    writeLine(input,
              json::compact(json::object{{"jsonrpc", "2.0"},
                                         {"method", "session/cancel"},
                                         {"params", json::object{{"sessionId", *session}}}}),
              "ACP stdin is closed");
  } catch (const std::exception&) {
    // The turn ends when the agent answers or its output ends; nothing else to do.
  }
}

// ---------------------------------------------------------------------------------------
// Requests and the end of the connection

void ACPClient::stopLocked() {
  endProcessLocked();
  sessionID_.reset();
  toolCache_.clear();
  failAllWaitersLocked(
      std::make_exception_ptr(HarnessSecurityError::socketFailed("ACP process stopped")));
  finishStreamLocked();
}

void ACPClient::handleEndOfOutputLocked() {
  const std::string stderrText = stderrTextLocked();
  std::string message = "ACP process exited";
  if (!stderrText.empty()) {
    const auto pieces = text::split(stderrText, '\n');
    const size_t first = pieces.size() > 3 ? pieces.size() - 3 : 0;
    const std::vector<std::string> last(pieces.begin() + static_cast<long>(first), pieces.end());
    message += ": " + text::prefixCharacters(text::joined(last, " "), 240);
  }
  failAllWaitersLocked(std::make_exception_ptr(HarnessSecurityError::socketFailed(message)));
  if (hasStreamLocked())
    yieldLocked(ACPEvent{ACPEvent::Closed{stderrText.empty() ? std::nullopt : std::optional(message)}});
  finishStreamLocked();
}

void ACPClient::handleLineTooLongLocked() {
  if (hasStreamLocked())
    yieldLocked(ACPEvent{ACPEvent::Closed{HarnessSecurityError::responseTooLarge().what()}});
  stopLocked();
}

void ACPClient::handleLineLocked(std::string_view line) {
  auto parsed = json::parseObject(line);
  if (!parsed) return;
  const json::object& message = *parsed;
  const auto method = json::stringAt(message, "method");
  const auto idIt = message.find("id");
  const std::optional<int64_t> id = idIt != message.end() ? json::asInt(idIt->value()) : std::nullopt;

  if (method && id) {
    static const json::object kEmpty;
    const json::object* params = json::objectAt(message, "params");
    handleAgentRequestLocked(*method, *id, params ? *params : kEmpty);
    return;
  }
  if (id) {
    if (Waiter waiter = takeWaiterLocked(*id)) {
      if (const json::object* error = json::objectAt(message, "error")) {
        const std::string text = json::stringAt(*error, "message").value_or("ACP RPC error");
        if (json::intAt(*error, "code") == -32000)
          yieldLocked(ACPEvent{ACPEvent::AuthenticationRequired{authMethods_, text}});
        waiter->set_exception(std::make_exception_ptr(HarnessSecurityError::rpcFailed(text)));
      } else {
        const json::object* result = json::objectAt(message, "result");
        waiter->set_value(result ? *result : json::object{});
      }
      return;
    }
  }
  if (method == "session/update") {
    const json::object* params = json::objectAt(message, "params");
    const json::object* update = params ? json::objectAt(*params, "update") : nullptr;
    if (update) handleSessionUpdateLocked(*update);
  }
}

}  // namespace velinto::agents
