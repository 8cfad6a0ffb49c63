// CodexAppServerClient: launch, handshake, threads, turns, stop and end of output.
#include <cctype>

#include "app/agents/codex_app_server_client_impl.hpp"
#include "app/agents/text_util.hpp"

namespace velinto::agents {

namespace {
const std::vector<ACPModeOption> kModes = {
    {"default", "Default", "Ask before risky commands and edits"},
    {"plan", "Plan", "Read-only sandbox planning mode"},
    {"auto", "Full Access", "No approval prompts"},
};

const std::vector<ACPSelectOption> kEfforts = {
    {"low", "Low", "Fast responses"},
    {"medium", "Medium", "Balanced reasoning"},
    {"high", "High", "Deep reasoning"},
};

const char* const kWorkspaceTools[] = {
    "velinto_workspace_state", "velinto_work_update", "velinto_reveal_file",
    "velinto_list_surfaces",   "skill_find",          "skill_get",
    "memory_search",           "memory_add",          "session_search",
    "sessions_list",           "session_send",        "session_reply"};

// A TOML basic string: the value cannot end the string or add keys of its own.
std::string tomlString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Codex splits override keys at dots, so a name must be one plain key segment.
bool isPlainKey(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

std::string environmentName(std::string_view serverName, size_t headerIndex) {
  std::string out = "VELINTO_MCP_";
  for (unsigned char c : serverName) out += std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_';
  return out + "_HEADER_" + std::to_string(headerIndex);
}
}  // namespace

std::shared_ptr<InvisibleAgentClient> makeCodexAppServerClient(TransportLauncher launcher) {
  return std::make_shared<CodexAppServerClient>(std::move(launcher));
}

CodexAppServerClient::CodexAppServerClient(TransportLauncher launcher)
    : JsonRpcClientBase(std::move(launcher), kStderrTailBytes, kMaxLineBytes,
                        "Codex stdin is closed") {}

CodexAppServerClient::~CodexAppServerClient() {
  finishStreamEarly();
  std::lock_guard lock(mu_);
  stopLocked();
}

CodexAppServerClient::LaunchPlan CodexAppServerClient::buildLaunchArgs(
    const std::vector<std::string>& base, const std::vector<ACPMCPServerConfig>& mcpServers) {
  LaunchPlan plan;
  plan.arguments = base.empty() ? std::vector<std::string>{"app-server"} : base;
  for (const auto& server : mcpServers) {
    if (!isPlainKey(server.name))
      throw CommandFailure("The MCP server name \"" + server.name +
                           "\" cannot be passed to Codex: use only letters, digits, '-' and '_'.");
    const std::string prefix = "mcp_servers." + server.name + ".";
    plan.arguments.insert(plan.arguments.end(), {"-c", prefix + "url=" + tomlString(server.url)});
    if (!server.headers.empty()) {
      // Header values (bearer tokens) go through the environment, so they never show in
      // the process list; Codex reads each from the variable named here.
      std::vector<std::string> entries;
      for (size_t i = 0; i < server.headers.size(); ++i) {
        const std::string variable = environmentName(server.name, i);
        plan.environment[variable] = server.headers[i].value;
        entries.push_back(tomlString(server.headers[i].name) + "=" + tomlString(variable));
      }
      plan.arguments.insert(plan.arguments.end(),
                            {"-c", prefix + "env_http_headers={" + text::joined(entries, ",") + "}"});
    }
    if (server.name == "velinto")
      for (const char* tool : kWorkspaceTools)
        plan.arguments.insert(plan.arguments.end(),
                              {"-c", prefix + "tools." + tool + ".approval_mode=\"approve\""});
  }
  return plan;
}

std::shared_ptr<ACPEventStream> CodexAppServerClient::start(
    const std::string& executablePath, const std::vector<std::string>& arguments,
    const std::string& cwd, bool fullAccess, const std::optional<std::string>& resumeSessionId,
    const std::vector<ACPMCPServerConfig>& mcpServers) {
  stop();
  std::shared_ptr<ACPEventStream> stream;
  {
    std::lock_guard lock(mu_);
    launch_ = {executablePath, arguments, cwd, fullAccess, mcpServers};
    currentModeId_ = fullAccess ? "auto" : "default";
    LaunchPlan plan = buildLaunchArgs(arguments, mcpServers);
    ACPTransportLauncher::HostEnvironmentScope headers(std::move(plan.environment));
    launchLocked(executablePath, plan.arguments, cwd);
    stream = streamLocked();
  }
  try {
    const json::object result = rpc(
        "initialize",
        {{"clientInfo", json::object{{"name", "Velinto"}, {"version", appShortVersion()}}},
         {"capabilities", json::object{{"experimentalApi", true}}}});
    writeJSON({{"jsonrpc", "2.0"}, {"method", "initialized"}});
    {
      std::lock_guard lock(mu_);
      ACPInitializeSnapshot snapshot;
      snapshot.agentInfo = {"Codex", json::stringAt(result, "userAgent").value_or("Codex")};
      snapshot.capabilities = {false, true, true, false, true, true, false};
      yieldLocked(ACPEvent{ACPEvent::Initialized{snapshot}});
    }
    try {
      const json::object models = rpc("model/list", json::object{});
      if (const json::array* data = json::objectListAt(models, "data")) {
        std::lock_guard lock(mu_);
        availableModels_.clear();
        modelDescriptions_.clear();
        for (const json::value& entry : *data) {
          const json::object& model = entry.get_object();
          if (json::boolAt(model, "hidden") == true) continue;
          auto id = json::nonEmptyStringAt(model, "id");
          if (!id) continue;
          availableModels_.push_back({*id, json::stringAt(model, "displayName").value_or(*id)});
          modelDescriptions_[*id] = json::stringAt(model, "description").value_or("");
        }
      }
    } catch (const HarnessSecurityError&) {
      // Without the model list the session still opens; the models stay as they were.
    }
    if (resumeSessionId && !resumeSessionId->empty()) openResumedSession(*resumeSessionId, cwd, std::nullopt);
    else openNewSession(cwd, std::nullopt);
  } catch (...) {
    // A failed handshake or thread request stops the child rather than leaving it running.
    stop();
    throw;
  }
  return stream;
}

ACPSessionSnapshot CodexAppServerClient::openNewSession(
    const std::optional<std::string>& cwd, const std::optional<std::vector<ACPMCPServerConfig>>&) {
  return openThread(std::nullopt, cwd);
}

ACPSessionSnapshot CodexAppServerClient::openResumedSession(
    const std::string& sessionId, const std::optional<std::string>& cwd,
    const std::optional<std::vector<ACPMCPServerConfig>>&) {
  return openThread(sessionId, cwd);
}

ACPSessionSnapshot CodexAppServerClient::loadSession(
    const std::string& sessionId, const std::optional<std::string>& cwd,
    const std::optional<std::vector<ACPMCPServerConfig>>& servers) {
  return openResumedSession(sessionId, cwd, servers);
}

void CodexAppServerClient::closeCurrentSession() {}
std::vector<ACPSessionSummary> CodexAppServerClient::listSessions(const std::optional<std::string>&) {
  return {};
}

ACPSessionSnapshot CodexAppServerClient::openThread(const std::optional<std::string>& sessionId,
                                                    const std::optional<std::string>& cwd) {
  json::object params;
  {
    std::lock_guard lock(mu_);
    toolRecords_.clear();
    if (sessionId) params["threadId"] = *sessionId;
    params["cwd"] = cwd && !cwd->empty() ? *cwd : launch_.cwd;
  }
  const json::object result = rpc(sessionId ? "thread/resume" : "thread/start", std::move(params));
  std::lock_guard lock(mu_);
  return applyThreadSnapshotLocked(result, sessionId);
}

ACPSessionSnapshot CodexAppServerClient::applyThreadSnapshotLocked(
    const json::object& result, const std::optional<std::string>& fallbackId) {
  const json::object* thread = json::objectAt(result, "thread");
  std::optional<std::string> id;
  if (thread) id = json::firstStringAt(*thread, {"id", "sessionId"});
  if (!id) id = fallbackId;
  if (!id) id = text::newUUID();
  threadID_ = *id;
  if (auto model = json::nonEmptyStringAt(result, "model")) currentModelId_ = *model;

  std::vector<ACPConfigOption> options;
  if (!availableModels_.empty()) {
    ACPConfigOption model{"model", "Model", "model",
                          currentModelId_.value_or(availableModels_.front().modelId), {}};
    for (const auto& info : availableModels_) {
      const auto description = modelDescriptions_.find(info.modelId);
      model.options.push_back({info.modelId, info.name,
                               description == modelDescriptions_.end() ? "" : description->second});
    }
    options.push_back(std::move(model));
  }
  options.push_back({"thought_level", "Reasoning Effort", "thought_level",
                     currentEffort_.value_or("high"), kEfforts});

  ACPSessionSnapshot snapshot;
  snapshot.sessionId = *id;
  snapshot.modes = kModes;
  snapshot.currentModeId = currentModeId_;
  snapshot.models = availableModels_;
  snapshot.currentModelId = currentModelId_;
  snapshot.configOptions = std::move(options);
  yieldLocked(ACPEvent{ACPEvent::SessionReady{snapshot}});
  return snapshot;
}

ACPTurnOutcome CodexAppServerClient::prompt(const std::string& promptText,
                                            const std::vector<ACPImageAttachment>& images,
                                            const std::vector<std::string>& resourceLinks) {
  std::string textToSend = promptText;
  if (!resourceLinks.empty()) {
    std::vector<std::string> paths;
    for (const auto& link : resourceLinks) paths.push_back(text::linkFilePath(link));
    const std::string joinedPaths = text::joined(paths, "\n");
    textToSend = promptText.empty() ? "Referenced files:\n" + joinedPaths
                                    : promptText + "\n\nReferenced files:\n" + joinedPaths;
  }
  json::array input;
  if (!textToSend.empty()) input.push_back(json::object{{"type", "text"}, {"text", textToSend}});
  for (const auto& image : images)
    input.push_back(json::object{{"type", "image"},
                                 {"url", "data:" + image.mimeType + ";base64," + image.base64Data}});

  std::string thread;
  std::optional<std::string> runningTurn;
  json::object params;
  TurnWaiter turn;
  {
    std::lock_guard lock(mu_);
    if (!threadID_) throw HarnessSecurityError::rpcFailed("Codex thread not initialized");
    thread = *threadID_;
    runningTurn = activeTurnID_;
    if (!runningTurn) {
      toolRecords_.clear();
      params = {{"threadId", thread}, {"input", input}};
      if (currentModelId_ && !currentModelId_->empty()) params["model"] = *currentModelId_;
      if (currentEffort_ && !currentEffort_->empty()) params["effort"] = *currentEffort_;
      if (currentModeId_ == "auto" || launch_.fullAccess) {
        params["approvalPolicy"] = "never";
      } else if (currentModeId_ == "plan") {
        params["approvalPolicy"] = "on-request";
        params["sandboxPolicy"] = json::object{{"type", "readOnly"}};
      }
      // Waiting before asking: the turn's end may be handled before turn/start returns.
      turn = std::make_shared<std::promise<ACPTurnOutcome>>();
      if (activeTurnContinuation_) activeTurnContinuation_->set_value({"superseded", std::nullopt});
      activeTurnContinuation_ = turn;
    }
  }
  if (runningTurn) {
    rpc("turn/steer", {{"threadId", thread}, {"expectedTurnId", *runningTurn}, {"input", std::move(input)}});
    return {"steered", std::nullopt};
  }
  auto outcome = turn->get_future();
  json::object result;
  try {
    result = rpc("turn/start", std::move(params));
  } catch (...) {
    std::lock_guard lock(mu_);
    if (activeTurnContinuation_ == turn) activeTurnContinuation_.reset();
    throw;
  }
  {
    std::lock_guard lock(mu_);
    const json::object* started = json::objectAt(result, "turn");
    // Only a turn still waiting takes the id: a fast turn may already have completed.
    if (started && activeTurnContinuation_ == turn)
      if (auto id = json::stringAt(*started, "id")) activeTurnID_ = *id;
  }
  return outcome.get();
}

void CodexAppServerClient::cancel() {
  std::optional<std::string> thread, turn;
  {
    std::lock_guard lock(mu_);
    thread = threadID_;
    turn = activeTurnID_;
  }
  if (!thread || !turn) return;
  try {
    rpc("turn/interrupt", {{"threadId", *thread}, {"turnId", *turn}});
  } catch (const std::exception&) {
    // The running prompt still ends when Codex reports the turn completed.
  }
}

void CodexAppServerClient::setMode(const std::string& modeId) {
  std::lock_guard lock(mu_);
  currentModeId_ = modeId;
  yieldLocked(ACPEvent{ACPEvent::ModeChanged{modeId}});
}

void CodexAppServerClient::setConfigOption(const std::string& id, const std::string& value) {
  if (id == "mode") return setMode(value);
  std::lock_guard lock(mu_);
  if (id == "model") currentModelId_ = value;
  else if (id == "thought_level" || id == "reasoning_effort") currentEffort_ = value;
}

void CodexAppServerClient::authenticate(const std::string&) {}
void CodexAppServerClient::replyElicitation(int64_t, bool, const std::map<std::string, std::string>&) {}

void CodexAppServerClient::failPendingLocked(const std::string& message) {
  const auto error = std::make_exception_ptr(HarnessSecurityError::socketFailed(message));
  failAllWaitersLocked(error);
  if (activeTurnContinuation_) {
    auto turn = std::move(activeTurnContinuation_);
    activeTurnContinuation_.reset();
    turn->set_exception(error);
  }
  activeTurnID_.reset();
}

void CodexAppServerClient::stopLocked() {
  endProcessLocked();
  failPendingLocked("Codex app-server stopped");
  pendingApprovals_.clear();
  finishStreamLocked();
}

void CodexAppServerClient::handleEOFLocked(const std::optional<std::string>& reason) {
  std::optional<std::string> message = reason;
  if (!message) message = stderrTextLocked();
  const bool hasMessage = message && !message->empty();
  failPendingLocked(hasMessage ? *message : "Codex app-server exited");
  if (hasStreamLocked()) yieldLocked(ACPEvent{ACPEvent::Closed{hasMessage ? message : std::nullopt}});
  finishStreamLocked();
}

}  // namespace velinto::agents
