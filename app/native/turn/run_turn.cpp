#include "run_turn.hpp"
#include "user_blocks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "agent_files.hpp"
#include "anthropic_messages.hpp"
#include "app/command/command_failure.hpp"
#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"
#include "assistant_entry.hpp"
#include "context_discipline.hpp"
#include "credentials.hpp"
#include "engine/records/member_forms.hpp"
#include "instruction_files.hpp"
#include "journal_format.hpp"
#include "local_hosts.hpp"
#include "local_models.hpp"
#include "model_config.hpp"
#include "output_bounding.hpp"
#include "provider_endpoints.hpp"
#include "request_body.hpp"
#include "session_errors.hpp"
#include "session_paths.hpp"
#include "session_runtime.hpp"
#include "system_prompt.hpp"
#include "task_handoff.hpp"
#include "tool_declarations.hpp"
#include "tool_shortlists.hpp"
#include "work_continuation.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
using command::CommandCancelled;
using command::CommandFailure;

constexpr const char* kDraftKept = "Choose an available model before sending. Your draft is kept here.";

bool startsWithLocalPrefix(const std::string& provider) { return settings::lower(provider).rfind("velinto-local-", 0) == 0; }

bool isGatewayProvider(const std::string& provider) {
  return provider == "tolvane-gateway" || provider.rfind("tolvane-org-", 0) == 0;
}

// A route that ends at a model on this machine: a command-line bridge, a discovered local
// server, or a loopback endpoint.
bool isLocalRoute(const std::string& provider, const std::string& baseURL) {
  if (CLILocalBridges::kindForProvider(provider) || startsWithLocalPrefix(provider)) return true;
  return NSR::isLocalModelProvider(provider, baseURL);
}

std::int64_t contextWindowOf(const kc::Json& config) {
  for (const char* key : {"contextWindow", "effective_context_window"}) {
    const kc::Json* v = lastMember(config, key);
    if (v && v->is_number()) {
      auto n = static_cast<std::int64_t>(v->number);
      return n < 1 ? 200000 : n;
    }
  }
  return 200000;
}

bool compatFlag(const kc::Json& config, std::string_view key, bool fallback) {
  const kc::Json* compat = lastMember(config, "compat");
  if (!compat || !compat->is_object()) return fallback;
  const kc::Json* v = lastMember(*compat, key);
  return v && v->is_bool() ? v->is_true() : fallback;
}

// The context window assumed for the app's local server when a turn routes automatically.
std::int64_t localContextWindow(const std::string& agentDir) {
  auto served = LocalModelHosts::host("tavrel").servedModels();
  if (served.empty()) return 65536;
  try {
    kc::Json config = NSR::modelConfig("tavrel", served.begin()->first, agentDir);
    const kc::Json* v = lastMember(config, "contextWindow");
    if (v && v->is_number() && v->number >= 1) return static_cast<std::int64_t>(v->number);
  } catch (const std::exception&) {
  }
  return 65536;
}

// Until the routing subsystem installs its router: a local model in Local Only mode, else
// a hosted model that is ready, else a local one.
AutoRoute standInRoute(const AutoRouteRequest& request) {
  std::optional<ReadyModel> pick;
  if (currentNativeRoutingMode() == NativeRoutingMode::localOnly) {
    pick = NSR::firstLocalModel(request.agentDir, std::nullopt, true);
    if (!pick) throw CommandFailure("The hosted provider is unreachable and no suitable local model is available.");
  } else {
    pick = NSR::availableHostedModel(request.agentDir);
    if (!pick) pick = NSR::firstLocalModel(request.agentDir, std::nullopt, true);
    if (!pick) throw CommandFailure("No suitable hosted provider is connected.");
  }
  return {pick->selection.provider, pick->selection.modelId, std::nullopt};
}

kc::Json parseObjectOrEmpty(const std::string& text) {
  kc::Json value;
  std::string error;
  if (!kc::parse_json(text, value, error) || !value.is_object()) return kc::Json::object();
  return value;
}

bool hasSystemTag(const SessionContext& context, const std::function<bool(const std::string&)>& test) {
  for (const kc::Json& m : context.messages) {
    const std::string* role = stringMember(m, "role");
    if (role && *role == "system" && test(NSR::extractText(lastMember(m, "content")))) return true;
  }
  return false;
}

bool hasGroundingBlock(const std::string& text) {
  for (std::size_t at = text.find("<brisel_grounding"); at != std::string::npos; at = text.find("<brisel_grounding", at + 1)) {
    std::size_t next = at + std::string("<brisel_grounding").size();
    if (next < text.size() && (text[next] == '>' || text[next] == ' ')) return true;
  }
  return false;
}

kc::Json systemMessage(const std::string& content) {
  kc::Json m = kc::Json::object();
  m.put("role", kc::Json::string("system"));
  m.put("content", kc::Json::string_value(content));
  m.put("timestamp", kc::Json::number_value(static_cast<double>(NSR::nowMs())));
  return m;
}

IndexedSession appendMessage(IndexedSession session, const kc::Json& message) {
  kc::Json fields = kc::Json::object();
  fields.put("message", message);
  return NSR::appendEntry(std::move(session), "message", fields);
}

bool isCancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CommandCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string messageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "The turn failed.";
  }
}

// What one step settles before its request.
struct StepModel {
  ModelSelection model;
  std::optional<std::string> routeThinking;
  ProviderEndpoint endpoint;
  bool localMark = false;
  bool automatic = false;
  bool localRoute = false;
  kc::Json config;
  std::int64_t contextWindow = 200000;
  bool isLocal = false;
  std::string family;
};

// A helper program by name: the agent folder's "bin" first, then the app's search path.
std::optional<std::filesystem::path> locateHelper(const std::string& name, const std::string& agentDir) {
  std::filesystem::path own = std::filesystem::path(agentDir) / "bin" / name;
  if (::access(own.c_str(), X_OK) == 0) return own;
  try {
    return command::locate(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A program installed outside the app runs only when its file (links resolved) belongs to
// this user or to root and no other user may change it.
bool isTrustedProgram(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  struct stat st{};
  if (ec || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != ::getuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> runContextCommand(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                             double timeout, const ContextBlockRequest& r) {
  try {
    return command::run(program, arguments,
                        {.timeout = timeout, .agentDir = r.agentDir, .briselBind = r.briselBind, .quenchetDir = r.quenchetDir,
                         .workingDirectory = std::filesystem::path(r.cwd), .maxOutputBytes = 4 * 1024 * 1024});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What the engine's memory knows about the project and the task.
std::optional<std::string> engineGrounding(const ContextBlockRequest& r) {
  auto brisel = locateHelper("brisel", r.agentDir);
  if (!brisel) return std::nullopt;
  std::vector<std::string> arguments{"memory", "ground", "--cwd", r.cwd, "--budget", "4000", "--json"};
  std::string task = kc::utf8_head(r.prompt, 800);
  // Attached to its option, so that a task beginning with "-" stays a value.
  if (!task.empty()) arguments.push_back("--task=" + task);
  if (r.isLocal) arguments.push_back("--local-only");
  auto out = runContextCommand(*brisel, arguments, 6, r);
  if (!out) return std::nullopt;
  kc::Json doc;
  std::string error;
  if (!kc::parse_json(*out, doc, error) || !doc.is_object()) return std::nullopt;
  const std::string* text = stringMember(doc, "text");
  if (!text || trimmed(*text).empty()) return std::nullopt;
  return *text;
}

// The session's goal and todos from the work board helper, when one is installed.
std::optional<std::string> boardProjection(const ContextBlockRequest& r) {
  auto board = locateHelper("kestrum-board", r.agentDir);
  if (!board || !isTrustedProgram(*board)) return std::nullopt;
  return runContextCommand(*board, {"projection", "--session-id", r.sessionId, "--json"}, 4, r);
}

enum class After { nextStep, endTurn };

class TurnRun {
 public:
  TurnRun(const RunTurnArguments& a, const TurnEnvironment& e)
      : a_(a), env_(e), co_(e.coordinator ? *e.coordinator : StandInTurnCoordination::shared()) {}

  TurnOutcome run() {
    agentDir_ = settings::VelintoKeychain::canonicalAgentDir(a_.agentDir).string();
    prompt_ = trimmed(a_.prompt);
    if (prompt_.empty() && a_.images.empty()) throw CommandFailure("Prompt cannot be empty.");
    const std::string& cwd = a_.session.cwd;
    if (cwd.empty() || cwd.front() != '/' || cwd.find('\0') != std::string::npos) {
      throw CommandFailure(
          "The session has no valid absolute working directory; its recorded cwd must be repaired before a native turn can "
          "run.");
    }
    cwd_ = cwd;
    if (env_.pullPeerMail) {
      std::thread([pull = env_.pullPeerMail, id = a_.session.sessionId, dir = agentDir_] { pull(id, dir); }).detach();
    }
    if (auto focus = compactionFocus(); focus && a_.images.empty()) return compact(*focus);

    auto [turnId, latest] = co_.beginTurn(a_.session, a_.turnId, a_.onSessionUpdate);
    turnId_ = turnId;
    session_ = latest;
    try {
      settleTurnStart();
      commit();
      while (true) {
        session_ = co_.latestSession(session_);
        if (!a_.cancel.cancelled() && co_.isInterruptRequested(session_, turnId_)) {
          if (!takeReplacementOrFail()) throw CommandCancelled();
        }
        if (step() == After::endTurn) break;
        firstStep_ = false;
        recordedLeaf_ = leafToRecord_;
        checkCancelled();
      }
      co_.endTurn(session_, turnId_, true);
      return {session_, reply_};
    } catch (const TurnFailure&) {
      co_.endTurn(session_, turnId_, false);
      throw;
    } catch (...) {
      co_.endTurn(session_, turnId_, false);
      std::exception_ptr error = std::current_exception();
      const bool cancelled = isCancellation(error);
      if (committed_) throw TurnFailure(error, messageOf(error), true, cancelled);
      if (cancelled) throw TurnFailure(error, messageOf(error), false, true);
      throw;
    }
  }

 private:
  void checkCancelled() const {
    if (a_.cancel.cancelled()) throw CommandCancelled();
  }

  // "/compact" and "/fast-compact", alone or followed by a blank and a focus text. The
  // outer optional: a compaction command; the inner one: its focus.
  std::optional<std::optional<std::string>> compactionFocus() const {
    for (const std::string word : {"/compact", "/fast-compact"}) {
      if (prompt_ == word) return std::optional<std::string>();
      if (prompt_.rfind(word + " ", 0) == 0) {
        std::string focus = trimmed(prompt_.substr(word.size() + 1));
        return focus.empty() ? std::optional<std::string>() : std::optional<std::string>(focus);
      }
    }
    return std::nullopt;
  }

  TurnOutcome compact(const std::optional<std::string>& focus) {
    std::optional<std::string> summary;
    std::int64_t removed = 0;
    IndexedSession after = co_.mutate(a_.session, [&](IndexedSession s) {
      ContextDisciplineRequest request{.session = s, .focus = focus, .agentDir = agentDir_, .forceCompact = true,
                                       .enableFolding = false};
      settleCompactionModel(request);
      ContextDisciplineResult result = discipline(request);
      if (!result.summary) throw CommandFailure("Session does not yet have enough messages to compact.");
      summary = result.summary;
      removed = result.removedMessages;
      return result.session;
    });
    if (a_.onInputCommitted) a_.onInputCommitted();
    if (a_.onSessionUpdate) a_.onSessionUpdate(after);
    return {after, "Compacted " + std::to_string(removed) + " messages (" + std::to_string(summary->size()) + " bytes)."};
  }

  // The environment's discipline, else the native core's planner through the journal.
  ContextDisciplineResult discipline(const ContextDisciplineRequest& r) {
    if (env_.contextDiscipline) return env_.contextDiscipline(r);
    DisciplinePass pass = NSR::runContextDisciplineSync({.session = r.session,
                                                         .contextWindow = r.contextWindow,
                                                         .isLocal = r.isLocal,
                                                         .providerFamily = r.providerFamily,
                                                         .focus = r.focus,
                                                         .agentDir = r.agentDir,
                                                         .forceCompact = r.forceCompact,
                                                         .enableFolding = r.enableFolding});
    ContextDisciplineResult result{pass.session, std::nullopt, 0};
    if (pass.compacted) {
      result.summary = pass.compacted->summary;
      result.removedMessages = pass.compacted->removedMessages;
    }
    return result;
  }

  void settleCompactionModel(ContextDisciplineRequest& request) {
    request.providerFamily = "tolvane";
    SessionContext context = NativeSessionStore::buildSessionContext(request.session.file, request.session, LeafSelection::current());
    if (!context.model) return;
    const ModelSelection& m = *context.model;
    try {
      request.contextWindow = contextWindowOf(NSR::modelConfig(m.provider, m.modelId, agentDir_));
    } catch (const std::exception&) {
    }
    std::string baseURL;
    try {
      baseURL = NSR::resolveProviderEndpoint(m.provider, m.modelId, agentDir_).baseURL;
    } catch (const std::exception&) {
    }
    request.isLocal = NSR::isLocalModelProvider(m.provider, baseURL);
    request.providerFamily = NSR::classifyProviderFamily(m.provider, m.modelId, request.isLocal);
  }

  void refreshLocalModelsIfMissing(const ModelSelection& m) {
    if (startsWithLocalPrefix(m.provider) && !NativeLocalModels::model(m.provider, m.modelId)) NativeLocalModels::refresh(false);
  }

  AutoRoute route(const std::string& prompt, const SessionContext& context) {
    AutoRouteRequest request{prompt,
                             !a_.images.empty(),
                             NSR::estimateContextTokens(context, cwd_, agentDir_),
                             localContextWindow(agentDir_),
                             agentDir_,
                             session_.sessionId};
    return env_.routeAutomatic ? env_.routeAutomatic(request) : standInRoute(request);
  }

  // The model settled once, before anything is written.
  void settleTurnStart() {
    const auto& admission = a_.admission;
    if (admission && NSR::promptBranch(session_) != admission->branch) {
      throw CommandFailure("The conversation branch changed. Your draft is kept here.");
    }
    SessionContext context = NativeSessionStore::buildSessionContext(session_.file, session_, LeafSelection::current());
    startModel_ = context.model;
    std::optional<ReadyModel> ready;
    if (startModel_) {
      refreshLocalModelsIfMissing(*startModel_);
      ready = NSR::checkedReadyModel(*startModel_, agentDir_, true);
    } else {
      if (!session_.nativeOwned) throw CommandFailure(kDraftKept);
      ready = NSR::implicitLocalModel(agentDir_);
    }
    if (!ready) throw CommandFailure(kDraftKept);
    if (admission && !(admission->model == *ready)) {
      throw CommandFailure("The available model changed. Review your draft and send again.");
    }
    ready_ = *ready;
    commitModel_ = ready_.selection;
    if (ready_.selection.provider == "kestrum-auto") {
      AutoRoute r = route(prompt_, context);
      commitModel_ = {r.provider, r.modelId};
    }
    refreshLocalModelsIfMissing(commitModel_);
    commitEndpoint_ = NSR::resolveProviderEndpoint(commitModel_.provider, commitModel_.modelId, agentDir_);
    using D = ReadyModel::Destination;
    if ((ready_.destination == D::onDevice || ready_.destination == D::localServer) &&
        !isLocalRoute(commitModel_.provider, commitEndpoint_.baseURL)) {
      throw CommandFailure("The local model endpoint changed. Your draft is kept here.");
    }
    kc::Json config = NSR::modelConfig(commitModel_.provider, commitModel_.modelId, agentDir_);
    userBlocks_ = NSR::buildUserBlocks(prompt_, a_.images, NSR::declaresImageInput(config), agentDir_);
    NSR::startLocalModelHost(commitModel_.provider, commitEndpoint_.baseURL);
  }

  void commit() {
    checkCancelled();
    commitCredential_ = startsWithLocalPrefix(commitModel_.provider)
                            ? std::string()
                            : NSR::chatCredential(commitModel_.provider, agentDir_, commitEndpoint_.apiKeyEnv,
                                                  commitEndpoint_.baseURL, commitModel_.modelId);
    kc::Json message = kc::Json::object();
    message.put("role", kc::Json::string("user"));
    kc::Json content = kc::Json::array();
    for (const auto& b : userBlocks_) content.push(b);
    message.put("content", std::move(content));
    message.put("timestamp", kc::Json::number_value(static_cast<double>(NSR::nowMs())));
    try {
      session_ = NSR::commitTurnInput(session_, a_.admission, startModel_, kc::write_json_utf8_safe(message), ready_.selection,
                                      a_.cancel);
    } catch (const CommittedEntryFailure&) {
      committed_ = true;  // the message reached the journal
      throw;
    }
    committed_ = true;
    if (a_.onInputCommitted) a_.onInputCommitted();
    checkCancelled();
  }

  // ---- one step

  StepModel settleStepModel(const SessionContext& context) {
    StepModel s;
    ModelSelection journal = NSR::normalizeModel(context.model);
    s.model = journal;
    if (journal.provider == "kestrum-auto") {
      AutoRoute r = route(NSR::lastUserPrompt(context).value_or(prompt_), context);
      s.model = {r.provider, r.modelId};
      if (r.thinking) routeThinking_ = r.thinking;
    }
    s.routeThinking = routeThinking_;
    s.endpoint = NSR::resolveProviderEndpoint(s.model.provider, s.model.modelId, agentDir_);
    s.localMark = startsWithLocalPrefix(s.model.provider);
    s.automatic = journal.provider == "kestrum-auto" || !startModel_;
    s.localRoute = isLocalRoute(s.model.provider, s.endpoint.baseURL);
    if (s.automatic && !s.localRoute && currentNativeRoutingMode() != NativeRoutingMode::localAndHosted) {
      throw CommandFailure("Local Only does not send automatic requests to hosted models.");
    }
    s.config = NSR::modelConfig(s.model.provider, s.model.modelId, agentDir_);
    s.contextWindow = contextWindowOf(s.config);
    s.isLocal = NSR::isLocalModelProvider(s.model.provider, s.endpoint.baseURL);
    s.family = NSR::classifyProviderFamily(s.model.provider, s.model.modelId, s.isLocal);
    NSR::startLocalModelHost(s.model.provider, s.endpoint.baseURL);
    return s;
  }

  void appendSystemBlock(const std::string& content) {
    session_ = co_.mutate(session_, [&](IndexedSession s) { return appendMessage(std::move(s), systemMessage(content)); });
  }

  ContextBlockRequest blockRequest(const StepModel& m) const {
    return {prompt_, cwd_, session_.sessionId, m.isLocal, agentDir_, a_.briselBind, a_.quenchetDir};
  }

  After step() {
    struct {
      SessionContext value;
      std::optional<std::string> leafAtBuild;
      std::int64_t bytesAtBuild;
    } context{NativeSessionStore::buildSessionContext(session_.file, session_, LeafSelection::current()), session_.leafId,
              session_.completeBytes};
    StepModel m = settleStepModel(context.value);

    // Context discipline, whenever the session moved since the last step.
    bool refresh = false;
    if (!recordedLeaf_ || *recordedLeaf_ != session_.leafId) {
      const std::optional<std::string> before = session_.leafId;
      session_ = co_.mutate(session_, [&](IndexedSession s) {
        return discipline({.session = std::move(s), .contextWindow = m.contextWindow, .isLocal = m.isLocal,
                           .providerFamily = m.family, .agentDir = agentDir_})
            .session;
      });
      refresh = before && session_.leafId != before;
      leafToRecord_ = session_.leafId ? session_.leafId : before;
    } else {
      leafToRecord_ = *recordedLeaf_;
    }

    std::string credential;
    if (m.localMark) {
      credential.clear();
    } else if (firstStep_ && m.model == commitModel_) {
      if (isGatewayProvider(m.model.provider) && m.endpoint.baseURL != commitEndpoint_.baseURL) {
        throw CommandFailure("The Tolvane endpoint changed. Try again.");
      }
      credential = commitCredential_;
    } else {
      credential = NSR::chatCredential(m.model.provider, agentDir_, m.endpoint.apiKeyEnv, m.endpoint.baseURL, m.model.modelId);
    }

    // The context is read from the journal again only when the discipline changed it.
    const bool unchanged = session_.leafId == context.leafAtBuild && session_.completeBytes == context.bytesAtBuild;
    SessionContext stepContext = unchanged ? std::move(context.value)
                                           : NativeSessionStore::buildSessionContext(session_.file, session_, LeafSelection::current());
    const std::int64_t bytesBeforeBlocks = session_.completeBytes;
    if (refresh || !hasSystemTag(stepContext, hasGroundingBlock)) {
      auto text = env_.groundingText ? env_.groundingText(blockRequest(m)) : engineGrounding(blockRequest(m));
      if (text && !trimmed(*text).empty()) {
        appendSystemBlock(std::string("<brisel_grounding refresh=\"") + (refresh ? "post-compaction" : "task-conditioned") +
                          "\">\n" + trimmed(*text) + "\n</brisel_grounding>");
      }
    }
    if (firstStep_ || refresh) {
      bool present = hasSystemTag(stepContext, [](const std::string& t) { return t.find("<kestrum_work_state>") != std::string::npos; });
      if (refresh || !present) {
        auto projection = env_.workBoardProjection ? env_.workBoardProjection(blockRequest(m)) : boardProjection(blockRequest(m));
        if (projection) {
          if (auto block = NSR::workStateBlock(*projection)) appendSystemBlock(*block);
        }
      }
    }
    if (firstStep_ && env_.drainInbox) {
      if (auto text = env_.drainInbox(session_.sessionId, agentDir_)) appendSystemBlock(*text);
    }

    bool supportsTools = true;
    bool supportsStreaming = compatFlag(m.config, "supportsStreaming", true);
    if (m.localMark) {
      if (auto local = NativeLocalModels::model(m.model.provider, m.model.modelId)) {
        supportsTools = local->supportsTools;
        supportsStreaming = local->supportsStreaming;
      } else {
        supportsTools = false;
      }
    }
    std::vector<kc::Json> declarations;
    if (supportsTools) {
      if (m.isLocal && !localShortlist_) {
        localShortlist_ = env_.localToolShortlist ? env_.localToolShortlist(prompt_, stepContext, a_.allowSubagent)
                                                  : NSR::localToolShortlistNames(prompt_, stepContext, a_.allowSubagent);
      }
      std::set<std::string> extra;
      if (m.isLocal) extra = *localShortlist_;
      if (!NSR::declaresImageInput(m.config)) extra.insert("vision");
      declarations = NSR::lazyToolDeclarations(stepContext, extra, a_.allowSubagent);
    }
    std::optional<std::string> handoff =
        env_.taskHandoff ? env_.taskHandoff(cwd_, agentDir_, session_.sessionId)
                         : NativeTaskHandoff::context({.cwd = cwd_, .agentDir = agentDir_, .sessionId = session_.sessionId,
                                                       .briselBind = a_.briselBind, .quenchetDir = a_.quenchetDir, .cancel = a_.cancel});
    std::string guidance = env_.workGuidance ? env_.workGuidance(session_, agentDir_, a_.allowSubagent) : std::string();

    TurnRequestInputs inputs{.session = session_,
                             .thinkingOverride = m.automatic ? m.routeThinking : std::nullopt,
                             .provider = m.model.provider,
                             .modelId = m.model.modelId,
                             .agentDir = agentDir_,
                             .endpoint = m.endpoint,
                             .isLocalProvider = m.localMark,
                             .apiKey = credential,
                             .cwd = cwd_,
                             .tools = declarations,
                             .streaming = supportsStreaming,
                             .allowSubagent = a_.allowSubagent,
                             .taskHandoffContext = handoff,
                             .workContext = guidance.empty() ? std::nullopt : std::optional<std::string>(guidance),
                             // No block was appended since the step context was read: send that one.
                             .context = session_.completeBytes == bytesBeforeBlocks ? &stepContext : nullptr};
    TurnRequest request = NSR::buildTurnRequest(inputs, NSR::requestBody);
    return modelStep(m, request, supportsStreaming);
  }

  // Runs `work` with a cancel token of its own that an interrupt (through the step
  // canceller) or the turn's cancellation raises.
  template <typename Work>
  auto cancellableChild(Work&& work) {
    base::CancelToken child;
    auto link = a_.cancel.on_cancel([child]() mutable { child.cancel(); });
    co_.setStepCanceller(session_, turnId_, [child]() mutable { child.cancel(); });
    struct Clear {
      TurnRun* run;
      ~Clear() { run->co_.setStepCanceller(run->session_, run->turnId_, nullptr); }
    } clear{this};
    return work(child);
  }

  After modelStep(const StepModel& m, const TurnRequest& request, bool streaming) {
    co_.setPhase(session_, turnId_, "streaming");
    StreamedModelResponse answer;
    try {
      // An interrupt that came while the step was prepared stops it before it is sent.
      if (co_.isInterruptRequested(session_, turnId_)) throw CommandCancelled();
      answer = cancellableChild([&](const base::CancelToken& child) {
        ModelCallOptions options{.provider = m.model.provider,
                                 .modelId = m.model.modelId,
                                 .isAnthropic = request.anthropic,
                                 .streaming = streaming,
                                 .automatic = m.automatic,
                                 .localRoute = m.localRoute,
                                 .onThinkingUpdate = a_.onThinkingUpdate,
                                 .cancel = child};
        return NSR::streamModelWithAdmissionRetry(request.request, options, env_.modelCallHooks);
      });
    } catch (...) {
      if (a_.cancel.cancelled() || !co_.isInterruptRequested(session_, turnId_)) throw;
      auto replacement = co_.takeInterruptReplacementEntry(session_);
      if (!replacement) throw;
      appendQueued(*replacement, "replacement_started", "Your replacement run is active.");
      checkCancelled();
      return After::nextStep;
    }
    acceptsImages_ = request.supportsImages;
    const std::string stop = NSR::normalizeStopReason(answer, request.anthropic, request.supportsFinishReason, m.model.provider);
    reply_ = NSR::finalText(answer, request.anthropic);
    AssistantEntry entry = NSR::buildAssistantEntry(answer, request.anthropic, reply_, stop, m.endpoint.apiFormat,
                                                    m.model.provider, m.model.modelId, m.automatic ? m.routeThinking : std::nullopt);
    session_ = co_.mutate(session_, [&](IndexedSession s) {
      kc::Json fields;
      std::string error;
      if (!kc::parse_json(entry.payload, fields, error) || !fields.is_object()) {
        throw CommandFailure("Invalid assistant entry payload.");
      }
      return NSR::appendEntry(std::move(s), "message", fields);
    });
    if (stop == "length") {
      throw CommandFailure("Provider " + m.model.provider + " reached its output token limit. The partial response was saved.");
    }
    if (!entry.toolCalls.empty()) return toolRound(entry.toolCalls);
    checkCancelled();
    return afterFinalAnswer();
  }

  // ---- queued input

  void appendQueued(const QueuedInput& input, const std::string& state, const std::string& detail) {
    std::vector<kc::Json> blocks = NSR::buildUserBlocks(input.text, input.images, acceptsImages_, agentDir_);
    kc::Json message = kc::Json::object();
    message.put("role", kc::Json::string("user"));
    kc::Json content = kc::Json::array();
    for (auto& b : blocks) content.push(std::move(b));
    message.put("content", std::move(content));
    message.put("timestamp", kc::Json::number_value(static_cast<double>(NSR::nowMs())));
    session_ = co_.mutate(session_, [&](IndexedSession s) { return appendMessage(std::move(s), message); });
    if (!input.occurrenceId) return;
    kc::Json data = kc::Json::object();
    data.put("occurrenceId", kc::Json::string_value(*input.occurrenceId));
    data.put("state", kc::Json::string_value(state));
    data.put("at", kc::Json::number_value(static_cast<double>(NSR::nowMs())));
    data.put("detail", kc::Json::string_value(detail));
    kc::Json fields = kc::Json::object();
    fields.put("customType", kc::Json::string("kestrum.gate.outcome"));
    fields.put("data", std::move(data));
    session_ = co_.mutate(session_, [&](IndexedSession s) { return NSR::appendEntry(std::move(s), "custom", fields); });
  }

  // True when a replacement was appended; false when the interrupt came without one.
  bool takeReplacementOrFail() {
    auto replacement = co_.takeInterruptReplacementEntry(session_);
    if (!replacement) return false;
    appendQueued(*replacement, "replacement_started", "Your replacement run is active.");
    checkCancelled();
    return true;
  }

  void deliverSteers() {
    for (const QueuedInput& steer : co_.takeSteerEntries(session_)) {
      appendQueued(steer, "delivered", "Steer delivered to active turn.");
    }
  }

  After afterFinalAnswer() {
    if (co_.isInterruptRequested(session_, turnId_)) {
      if (!takeReplacementOrFail()) throw CommandCancelled();
      return After::nextStep;
    }
    if (auto steers = co_.takeSteerEntries(session_); !steers.empty()) {
      for (const QueuedInput& steer : steers) appendQueued(steer, "delivered", "Steer delivered to active turn.");
      checkCancelled();
      return After::nextStep;
    }
    if (auto followUp = co_.takeNextFollowUpEntry(session_)) {
      appendQueued(*followUp, "delivered", "Follow-up started.");
      checkCancelled();
      return After::nextStep;
    }
    return continueWork();
  }

  After continueWork() {
    if (!a_.allowSubagent) return After::endTurn;
    co_.waitForPendingTodoEdits(session_);
    checkCancelled();
    if (co_.isInterruptRequested(session_, turnId_)) throw CommandCancelled();
    session_ = co_.latestSession(session_);
    const std::int64_t now = NSR::nowMs();
    std::optional<WorkContinuation> decision;
    if (env_.nextWorkContinuation) {
      decision = env_.nextWorkContinuation(session_, continuationsUsed_, lastEpoch_, now);
    } else if (auto d = NSR::nextWorkContinuation(session_, continuationsUsed_, lastEpoch_, now)) {
      decision = WorkContinuation{d->prompt, d->epoch, d->goalId};
    }
    if (!decision) return After::endTurn;
    kc::Json details = kc::Json::object();
    details.put("epoch", kc::Json::string_value(decision->epoch));
    details.put("repeatCount", kc::Json::number_value(0));
    details.put("goalId", kc::Json::string_value(decision->goalId));
    details.put("at", kc::Json::number_value(static_cast<double>(now)));
    addWorkFold(details);
    kc::Json fields = kc::Json::object();
    fields.put("customType", kc::Json::string("kestrum.work.continuation"));
    fields.put("display", kc::Json::boolean_value(false));
    fields.put("content", kc::Json::string_value(decision->prompt));
    fields.put("details", std::move(details));
    session_ = co_.mutate(session_, [&](IndexedSession s) { return NSR::appendEntry(std::move(s), "custom_message", fields); });
    checkCancelled();
    ++continuationsUsed_;
    lastEpoch_ = decision->epoch;
    return After::nextStep;
  }

  void addWorkFold(kc::Json& details);

  // ---- the tool round

  After toolRound(const std::vector<SerializedToolCall>& calls) {
    co_.setPhase(session_, turnId_, "tool");
    std::set<std::string> requiredPaths;
    for (const auto& f : NSR::requiredExternalInstructionFiles(cwd_, agentDir_)) requiredPaths.insert(f.path);
    bool previousInterrupted = false;
    for (const SerializedToolCall& call : calls) {
      const bool interruptRequested = co_.isInterruptRequested(session_, turnId_);
      std::string text;
      bool isError = false, interrupted = false, notStarted = false;
      std::optional<std::int64_t> startedAtMs, durationMs;
      if (previousInterrupted || a_.cancel.cancelled() || interruptRequested) {
        text = "Operation cancelled before execution.";
        isError = interrupted = notStarted = true;
      } else {
        startedAtMs = NSR::nowMs();
        const auto start = std::chrono::steady_clock::now();
        const kc::Json arguments = parseObjectOrEmpty(call.argsData);
        try {
          if (!env_.tools) throw CommandFailure("Tool " + call.name + " is not available in this session.");
          if (NSR::isWorkTool(call.name)) {
            session_ = co_.mutate(session_, [&](IndexedSession s) {
              WorkToolOutcome out = env_.tools->executeWorkTool(call.name, arguments, s, *startedAtMs, "agent");
              text = out.text;
              return out.session;
            });
          } else {
            ToolOutcome out = cancellableChild([&](const base::CancelToken& child) {
              ToolCallRequest context{cwd_,     agentDir_, a_.briselBind,        a_.quenchetDir, a_.allowSubagent,
                                      session_.sessionId, call.id, session_.file, child};
              return env_.tools->executeTool(call.name, arguments, context);
            });
            text = out.text;
            isError = out.isError;
          }
        } catch (const CommandCancelled&) {
          text = "Operation cancelled. Its side effects may have occurred.";
          isError = interrupted = true;
        } catch (const std::exception& e) {
          // A work tool's failure is its result; any other tool's failure ends the turn.
          if (!NSR::isWorkTool(call.name) && env_.tools) throw;
          text = e.what();
          isError = true;
        }
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        durationMs = std::max<std::int64_t>(0, elapsed);
      }
      auto readMeta = NSR::externalReadMetadata(call.name, call.argsData, text, isError, cwd_);
      const std::string* readPath = readMeta ? stringMember(*readMeta, "path") : nullptr;
      if (!(readPath && requiredPaths.count(*readPath))) {
        text = NSR::applyBoundedToolIngestion(text, call.name, call.id, session_);
      }
      kc::Json message = kc::Json::object();
      message.put("role", kc::Json::string("toolResult"));
      message.put("toolCallId", kc::Json::string_value(call.id));
      message.put("toolName", kc::Json::string_value(call.name));
      kc::Json block = kc::Json::object();
      block.put("type", kc::Json::string("text"));
      block.put("text", kc::Json::string_value(text));
      kc::Json content = kc::Json::array();
      content.push(std::move(block));
      message.put("content", std::move(content));
      message.put("isError", kc::Json::boolean_value(isError));
      message.put("timestamp", kc::Json::number_value(static_cast<double>(NSR::nowMs())));
      if (readMeta) message.put("readMeta", *readMeta);
      if (startedAtMs) message.put("startedAtMs", kc::Json::number_value(static_cast<double>(*startedAtMs)));
      if (durationMs) message.put("durationMs", kc::Json::number_value(static_cast<double>(*durationMs)));
      if (interrupted) message.put("interrupted", kc::Json::boolean_value(true));
      if (notStarted) message.put("cancelledBeforeStart", kc::Json::boolean_value(true));
      session_ = co_.mutate(session_, [&](IndexedSession s) { return appendMessage(std::move(s), message); });
      previousInterrupted = interrupted;
    }
    checkCancelled();
    if (previousInterrupted || co_.isInterruptRequested(session_, turnId_)) {
      if (!takeReplacementOrFail()) throw CommandCancelled();
      return After::nextStep;
    }
    deliverSteers();
    checkCancelled();
    return After::nextStep;
  }

  const RunTurnArguments& a_;
  const TurnEnvironment& env_;
  TurnCoordination& co_;
  std::string agentDir_, prompt_, cwd_, turnId_;
  IndexedSession session_;
  bool committed_ = false;
  std::optional<ModelSelection> startModel_;
  ReadyModel ready_;
  ModelSelection commitModel_;
  ProviderEndpoint commitEndpoint_;
  std::vector<kc::Json> userBlocks_;
  std::string commitCredential_;
  bool firstStep_ = true;
  std::optional<std::optional<std::string>> recordedLeaf_;
  std::optional<std::string> leafToRecord_;
  std::optional<std::set<std::string>> localShortlist_;
  std::optional<std::string> routeThinking_;
  bool acceptsImages_ = false;
  std::string reply_;
  int continuationsUsed_ = 0;
  std::optional<std::string> lastEpoch_;
};

}  // namespace

// The work fold's objective and lane counts; left out when the fold fails.
void TurnRun::addWorkFold(kc::Json& details) {
  auto work = NSR::reducedWorkState(session_.file);
  if (!work) return;
  if (const kc::Json* goal = lastMember(*work, "goal"); goal && goal->is_object()) {
    if (const std::string* objective = stringMember(*goal, "objective"); objective && !trimmed(*objective).empty()) {
      details.put("objective", kc::Json::string_value(trimmed(*objective)));
    }
  }
  std::map<std::string, int> counts;
  if (const kc::Json* todos = lastMember(*work, "todos"); todos && todos->is_array()) {
    for (const kc::Json& todo : todos->items) {
      const std::string* lane = todo.is_object() ? stringMember(todo, "lane") : nullptr;
      std::string name = lane ? trimmed(*lane) : std::string();
      ++counts[name.empty() ? "todo" : name];
    }
  }
  kc::Json lanes = kc::Json::object();
  for (const auto& [lane, count] : counts) lanes.put(lane, kc::Json::number_value(count));
  details.put("laneCounts", std::move(lanes));
}

bool NSR::isWorkTool(const std::string& name) {
  return name == "get_goal" || name == "create_goal" || name == "update_goal" || name == "todo_update";
}

std::optional<std::string> NSR::workStateBlock(const std::string& projectionJson) {
  kc::Json doc;
  std::string error;
  if (!kc::parse_json(projectionJson, doc, error) || !doc.is_object()) return std::nullopt;
  std::vector<std::string> lines;
  if (const kc::Json* goal = lastMember(doc, "goal"); goal && goal->is_object()) {
    const std::string* title = stringMember(*goal, "title");
    const std::string* status = stringMember(*goal, "status");
    if (title && !title->empty()) lines.push_back("Goal [" + (status ? *status : std::string("active")) + "]: " + *title);
  }
  if (const kc::Json* todos = lastMember(doc, "todos"); todos && todos->is_array()) {
    std::size_t seen = 0;
    for (const kc::Json& todo : todos->items) {
      if (seen++ == 12) break;
      const std::string* title = todo.is_object() ? stringMember(todo, "title") : nullptr;
      if (!title || title->empty()) continue;
      const std::string* lane = stringMember(todo, "lane");
      const std::string* status = stringMember(todo, "status");
      lines.push_back("- [" + (lane ? *lane : status ? *status : std::string("todo")) + "] " + *title);
    }
  }
  if (lines.empty()) return std::nullopt;
  std::string block = "<kestrum_work_state>\n";
  for (std::size_t i = 0; i < lines.size(); ++i) block += (i ? "\n" : "") + lines[i];
  return block + "\n</kestrum_work_state>";
}

TurnOutcome NSR::runTurn(const RunTurnArguments& arguments, const TurnEnvironment& environment) {
  return TurnRun(arguments, environment).run();
}

}  // namespace velinto::native
