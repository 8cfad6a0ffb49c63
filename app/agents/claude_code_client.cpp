// ClaudeCodeClient: launch, the messages written to Claude Code, turns and stop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/agents/agent_errors.hpp"
#include "app/agents/claude_code_client_impl.hpp"
#include "app/agents/text_util.hpp"

namespace velinto::agents {

namespace {
const std::vector<std::string> kDefaultBaseArguments = {
    "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
    "--include-partial-messages"};

std::string temporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Creates the file new (never through a planted link), readable by its owner only.
std::string writePrivateTemporaryFile(const std::string& prefix, const std::string& contents) {
  const std::string path =
      temporaryDirectory() + "/" + prefix + text::newUUID().substr(0, 8) + ".json";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw CommandFailure("Could not write the MCP configuration for Claude Code (" + path + "): " +
                         std::strerror(errno) + ".");
  size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      throw CommandFailure("Could not write the MCP configuration for Claude Code (" + path +
                           "): " + reason + ".");
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}
}  // namespace

std::shared_ptr<InvisibleAgentClient> makeClaudeCodeClient(TransportLauncher launcher) {
  return std::make_shared<ClaudeCodeClient>(std::move(launcher));
}

ClaudeCodeClient::ClaudeCodeClient(TransportLauncher launcher)
    : AgentClientBase(std::move(launcher), kStderrTailBytes, kMaxLineBytes) {}

ClaudeCodeClient::~ClaudeCodeClient() {
  finishStreamEarly();
  std::lock_guard lock(mu_);
  stopLocked();
}

std::string ClaudeCodeClient::mcpConfigJSON(const std::vector<ACPMCPServerConfig>& mcpServers) {
  json::object servers;
  for (const auto& server : mcpServers) {
    json::object headers;
    for (const auto& header : server.headers) headers[header.name] = header.value;
    servers[server.name] =
        json::object{{"type", server.type}, {"url", server.url}, {"headers", std::move(headers)}};
  }
  return json::sortedCompact(json::object{{"mcpServers", std::move(servers)}});
}

std::vector<std::string> ClaudeCodeClient::buildLaunchArgs(
    const std::vector<std::string>& base, bool fullAccess,
    const std::optional<std::string>& resumeSessionId,
    const std::vector<ACPMCPServerConfig>& mcpServers, std::optional<std::string>& mcpConfigPath) {
  std::vector<std::string> args = base.empty() ? kDefaultBaseArguments : base;
  args.insert(args.end(), {"--permission-mode", fullAccess ? "bypassPermissions" : "default"});
  args.insert(args.end(), {"--permission-prompt-tool", "stdio"});
  if (resumeSessionId && !resumeSessionId->empty() && !text::startsWith(*resumeSessionId, kPendingPrefix))
    args.insert(args.end(), {"--resume", *resumeSessionId});
  if (!mcpServers.empty()) {
    // The headers may carry bearer tokens: a private file, deleted when the run stops.
    mcpConfigPath = writePrivateTemporaryFile("velinto-claude-mcp-", mcpConfigJSON(mcpServers));
    args.insert(args.end(), {"--mcp-config", *mcpConfigPath});
  }
  return args;
}

std::shared_ptr<ACPEventStream> ClaudeCodeClient::start(
    const std::string& executablePath, const std::vector<std::string>& arguments,
    const std::string& cwd, bool fullAccess, const std::optional<std::string>& resumeSessionId,
    const std::vector<ACPMCPServerConfig>& mcpServers) {
  stop();
  std::shared_ptr<ACPEventStream> stream;
  std::shared_ptr<PipeEnd> input;
  try {
    std::lock_guard lock(mu_);
    launch_ = {executablePath, arguments, cwd, fullAccess, mcpServers};
    currentModeId_ = fullAccess ? "bypassPermissions" : "default";
    const auto args = buildLaunchArgs(arguments, fullAccess, resumeSessionId, mcpServers, tempMCPConfigURL_);
    launchHostEnvironment_ = ACPTransportLauncher::hostEnvironment();
    launchLocked(executablePath, args, cwd);
    stream = streamLocked();

    ACPInitializeSnapshot snapshot;
    snapshot.protocolVersion = 1;
    snapshot.agentInfo = {"Claude Code", ""};
    snapshot.capabilities = {false, true, true, true, true, true, true};
    yieldLocked(ACPEvent{ACPEvent::Initialized{snapshot}});
    sessionID_ = resumeSessionId && !resumeSessionId->empty()
                     ? *resumeSessionId
                     : std::string(kPendingPrefix) + text::newUUID(false).substr(0, 8);
    input = inputLocked();
  } catch (...) {
    stop();  // removes an MCP configuration file written for the failed launch
    throw;
  }
  try {
    writeLine(input,
              json::compact(json::object{{"type", "control_request"},
                                         {"request_id", initializeRequestID_},
                                         {"request", json::object{{"subtype", "initialize"}}}}),
              "Claude Code stdin is closed");
  } catch (...) {
    stop();  // a run that cannot even be initialised is not left running
    throw;
  }
  return stream;
}

void ClaudeCodeClient::sendJSON(const json::object& message) {
  std::shared_ptr<PipeEnd> input;
  {
    std::lock_guard lock(mu_);
    input = inputLocked();
  }
  writeLine(input, json::compact(message), "Claude Code stdin is closed");
}

// Claude Code opens its one session at start; the other session operations have nothing
// to do beyond reporting the session it holds.
ACPSessionSnapshot ClaudeCodeClient::openNewSession(
    const std::optional<std::string>&, const std::optional<std::vector<ACPMCPServerConfig>>&) {
  std::lock_guard lock(mu_);
  return buildSessionSnapshotLocked(sessionID_.value_or(""), currentModelId_);
}
ACPSessionSnapshot ClaudeCodeClient::openResumedSession(
    const std::string&, const std::optional<std::string>& cwd,
    const std::optional<std::vector<ACPMCPServerConfig>>& servers) {
  return openNewSession(cwd, servers);
}
ACPSessionSnapshot ClaudeCodeClient::loadSession(
    const std::string&, const std::optional<std::string>& cwd,
    const std::optional<std::vector<ACPMCPServerConfig>>& servers) {
  return openNewSession(cwd, servers);
}
void ClaudeCodeClient::closeCurrentSession() {}
std::vector<ACPSessionSummary> ClaudeCodeClient::listSessions(const std::optional<std::string>&) {
  return {};
}

std::string ClaudeCodeClient::claudeModeFor(const std::string& modeId) {
  const std::string lower = text::lowercased(modeId);
  if (lower == "plan") return "plan";
  if (lower == "accept-edits" || lower == "acceptedits") return "acceptEdits";
  if (lower == "auto" || lower == "bypasspermissions" || lower == "bypass") return "bypassPermissions";
  return "default";
}

void ClaudeCodeClient::setMode(const std::string& modeId) {
  const std::string mode = claudeModeFor(modeId);
  {
    std::lock_guard lock(mu_);
    currentModeId_ = mode;
  }
  sendJSON({{"type", "control_request"},
            {"request_id", text::newUUID()},
            {"request", json::object{{"subtype", "set_permission_mode"}, {"mode", mode}}}});
  std::lock_guard lock(mu_);
  yieldLocked(ACPEvent{ACPEvent::ModeChanged{modeId}});
}

void ClaudeCodeClient::setConfigOption(const std::string& id, const std::string& value) {
  if (id == "mode") return setMode(value);
  if (id != "model") return;
  {
    std::lock_guard lock(mu_);
    currentModelId_ = value;
  }
  sendJSON({{"type", "control_request"},
            {"request_id", text::newUUID()},
            {"request", json::object{{"subtype", "set_model"}, {"model", value}}}});
}

void ClaudeCodeClient::authenticate(const std::string&) {}

ACPTurnOutcome ClaudeCodeClient::prompt(const std::string& promptText,
                                        const std::vector<ACPImageAttachment>& images,
                                        const std::vector<std::string>& resourceLinks) {
  json::array blocks;
  for (const auto& image : images)
    blocks.push_back(json::object{
        {"type", "image"},
        {"source", json::object{{"type", "base64"}, {"media_type", image.mimeType}, {"data", image.base64Data}}}});
  std::string textToSend = promptText;
  if (!resourceLinks.empty()) {
    std::vector<std::string> paths;
    for (const auto& link : resourceLinks) paths.push_back(text::linkFilePath(link));
    const std::string joinedPaths = text::joined(paths, "\n");
    textToSend = promptText.empty() ? "Referenced files:\n" + joinedPaths
                                    : promptText + "\n\nReferenced files:\n" + joinedPaths;
  }
  if (!textToSend.empty()) blocks.push_back(json::object{{"type", "text"}, {"text", textToSend}});
  json::value content = images.empty() && blocks.size() == 1 ? json::value(textToSend)
                                                             : json::value(std::move(blocks));
  const json::object message{{"type", "user"},
                             {"message", json::object{{"role", "user"}, {"content", std::move(content)}}}};

  auto turn = std::make_shared<std::promise<ACPTurnOutcome>>();
  auto outcome = turn->get_future();
  std::shared_ptr<PipeEnd> input;
  {
    std::lock_guard lock(mu_);
    if (!transportLocked()) throw HarnessSecurityError::socketFailed("Claude Code process is not running");
    streamedTextThisTurn_ = false;
    toolRecords_.clear();
    // Waiting before writing: a fast answer must find this turn, not an empty slot.
    if (activeTurnContinuation_) activeTurnContinuation_->set_value({"superseded", std::nullopt});
    activeTurnContinuation_ = turn;
    input = inputLocked();
  }
  try {
    writeLine(input, json::compact(message), "Claude Code stdin is closed");
  } catch (...) {
    std::lock_guard lock(mu_);
    if (activeTurnContinuation_ == turn) activeTurnContinuation_.reset();
    throw;
  }
  return outcome.get();
}

void ClaudeCodeClient::cancel() {
  try {
    sendJSON({{"type", "control_request"},
              {"request_id", text::newUUID()},
              {"request", json::object{{"subtype", "interrupt"}}}});
  } catch (const std::exception&) {
    // The turn ends with Claude Code's result, or with its output.
  }
}

void ClaudeCodeClient::replyElicitation(int64_t, bool, const std::map<std::string, std::string>&) {}

void ClaudeCodeClient::resumeTurnWithErrorLocked(const std::string& message) {
  if (!activeTurnContinuation_) return;
  auto turn = std::move(activeTurnContinuation_);
  activeTurnContinuation_.reset();
  turn->set_exception(std::make_exception_ptr(HarnessSecurityError::socketFailed(message)));
}

void ClaudeCodeClient::stopLocked() {
  pendingPermissions_.clear();
  resumeTurnWithErrorLocked("Claude Code stopped");
  endProcessLocked();
  if (tempMCPConfigURL_) {
    ::unlink(tempMCPConfigURL_->c_str());
    tempMCPConfigURL_.reset();
  }
  finishStreamLocked();
}

void ClaudeCodeClient::handleEOFLocked(const std::optional<std::string>& givenReason) {
  std::optional<std::string> reason = givenReason;
  if (!reason) reason = stderrTextLocked();
  const bool hasReason = reason && !reason->empty();
  resumeTurnWithErrorLocked(hasReason ? *reason : "Claude Code exited");
  if (hasStreamLocked()) {
    yieldLocked(ACPEvent{ACPEvent::Closed{hasReason ? reason : std::nullopt}});
    finishStreamLocked();
  }
}

}  // namespace velinto::agents
