#include "app/agents/agent_client_base.hpp"

#include "app/agents/agent_errors.hpp"
#include "app/agents/text_util.hpp"

namespace velinto::agents {
namespace {
// Set while a reader thread handles a line: its yields may wait for the consumer.
thread_local bool t_onReaderThread = false;

struct ReaderThreadMark {
  ReaderThreadMark() { t_onReaderThread = true; }
  ~ReaderThreadMark() { t_onReaderThread = false; }
};
}  // namespace

TransportLauncher defaultTransportLauncher() {
  return [](const std::string& exe, const std::vector<std::string>& args, const std::string& cwd) {
    return ACPTransportLauncher::launch(exe, args, cwd);
  };
}

std::string appShortVersion() {
#ifdef VELINTO_APP_VERSION
  return VELINTO_APP_VERSION;
#else
  return "1.0";
#endif
}

AgentClientBase::AgentClientBase(TransportLauncher launcher, size_t stderrCapacity,
                                 size_t maxLineBytes)
    : launcher_(launcher ? std::move(launcher) : defaultTransportLauncher()),
      maxLineBytes_(maxLineBytes),
      stderrTail_(stderrCapacity) {}

const std::vector<ACPPermissionOption>& approvalOptions() {
  static const std::vector<ACPPermissionOption> options = {
      {"allow_once", "Allow once", "allow_once"},
      {"allow_always", "Allow for session", "allow_always"},
      {"reject_once", "Decline", "reject_once"},
  };
  return options;
}

std::string AgentClientBase::stderrTextLocked() const {
  const std::string& tail = stderrTail_.bytes();
  return text::isValidUTF8(tail) ? text::trimmed(tail) : "";
}

void AgentClientBase::stop() {
  finishStreamEarly();
  std::lock_guard lock(mu_);
  stopLocked();
}

std::optional<int64_t> AgentClientBase::descendantCount() {
  std::lock_guard lock(mu_);
  if (!transport_) return std::nullopt;
  return transport_->descendantCount();
}

void AgentClientBase::launchLocked(const std::string& executablePath,
                                   const std::vector<std::string>& arguments,
                                   const std::string& cwd) {
  transport_ = launcher_(executablePath, arguments, cwd);
  stderrTail_.clear();  // a run's failure quotes its own process only
  events_ = std::make_shared<ACPEventStream>();
  {
    std::lock_guard streamLock(streamMu_);
    openStream_ = events_;
  }
  const uint64_t run = ++run_;
  std::weak_ptr<AgentClientBase> weak = shared_from_this();
  AgentReaderCallbacks callbacks;
  callbacks.onLine = [weak, run](std::string_view line) {
    if (auto self = weak.lock()) self->onLine(run, line);
  };
  callbacks.onEndOfOutput = [weak, run] {
    if (auto self = weak.lock()) self->onEndOfOutput(run);
  };
  callbacks.onLineTooLong = [weak, run] {
    if (auto self = weak.lock()) self->onLineTooLong(run);
  };
  callbacks.onStderr = [weak, run](std::string_view chunk) {
    if (auto self = weak.lock()) self->onStderr(run, chunk);
  };
  readers_ = AgentReaders::start(*transport_, maxLineBytes_, std::move(callbacks));
  launch_.usedExternalRunner = transport_->usedExternalRunner();
}

void AgentClientBase::endProcessLocked() {
  if (readers_) readers_->cancel();
  readers_.reset();
  ++run_;  // lines already on their way from the old readers are ignored
  if (transport_) transport_->terminateGracefully();
  transport_.reset();
}

void AgentClientBase::yieldLocked(ACPEvent event) {
  if (events_) events_->yield(std::move(event), t_onReaderThread);
}

void AgentClientBase::finishStreamLocked() {
  if (events_) events_->finish();
  events_.reset();
  std::lock_guard streamLock(streamMu_);
  openStream_.reset();
}

void AgentClientBase::finishStreamEarly() {
  std::shared_ptr<ACPEventStream> stream;
  {
    std::lock_guard streamLock(streamMu_);
    stream = openStream_;
  }
  if (stream) stream->finish();
}

std::shared_ptr<PipeEnd> AgentClientBase::inputLocked() const {
  return transport_ ? transport_->stdinHandle() : nullptr;
}

void AgentClientBase::writeLine(const std::shared_ptr<PipeEnd>& input, std::string line,
                                const std::string& closedMessage) {
  if (!input) throw HarnessSecurityError::socketFailed(closedMessage);
  line.push_back('\n');
  input->writeAll(line, closedMessage);
}

void AgentClientBase::flushOutbox(std::unique_lock<std::mutex>& lock) {
  if (outbox_.empty()) return;
  std::vector<std::string> lines;
  lines.swap(outbox_);
  auto input = inputLocked();
  lock.unlock();
  for (auto& line : lines) {
    try {
      writeLine(input, std::move(line), "agent stdin is closed");
    } catch (const std::exception&) {
      // Answers a reader sends on its own (refusals of unknown requests) have no caller
      // to tell; the agent sees its input closed anyway.
    }
  }
}

void AgentClientBase::onLine(uint64_t run, std::string_view line) {
  ReaderThreadMark mark;
  std::unique_lock lock(mu_);
  if (run != run_) return;
  handleLineLocked(line);
  flushOutbox(lock);
}

void AgentClientBase::onEndOfOutput(uint64_t run) {
  std::unique_lock lock(mu_);
  if (run != run_) return;
  handleEndOfOutputLocked();
}

void AgentClientBase::onLineTooLong(uint64_t run) {
  std::unique_lock lock(mu_);
  if (run != run_) return;
  handleLineTooLongLocked();
}

void AgentClientBase::onStderr(uint64_t run, std::string_view chunk) {
  std::lock_guard lock(mu_);
  if (run != run_) return;
  stderrTail_.append(chunk);
}

}  // namespace velinto::agents
