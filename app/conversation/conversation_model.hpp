// ConversationModel: the state behind the conversation column. It is bound to one
// conversation surface at a time and, through that binding, to one backend: the Pi
// agent's conversation socket, an external agent session, or the native loop on a
// restored journal. Every property is an Observed value announced on `changed()`; views
// subscribe and redraw. It lives on the main executor: every member is called there, and
// every callback it takes is called there.
//
//   ConversationModel model(main, *timers);
//   auto sub = model.changed().subscribe([&](ModelField f) { if (f == ModelField::sendError) redraw(); });
//   model.sendAndWait(id, {{"op", "model"}, ...}, {}, transport, 5s, [](auto result, auto error) {...});
//
// Asynchronous work captures `generation` (bumped on every re-binding) and drops its
// effects when the binding changed meanwhile.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/command/command_failure.hpp"
#include "app/conversation/conversation_transport.hpp"
#include "app/conversation/main_timers.hpp"
#include "app/conversation/native_delivery.hpp"
#include "app/conversation/native_input_gate.hpp"
#include "app/conversation/native_restore.hpp"
#include "app/conversation/observed.hpp"
#include "app/conversation/projection.hpp"
#include "app/conversation/stream_reduction.hpp"
#include "app/native/local_models.hpp"
#include "app/native/model_services.hpp"
#include "app/native/session_index.hpp"
#include "app/settings/account_host.hpp"
#include "base/executor.hpp"
#include "base/uuid.hpp"

namespace velinto::conversation {

using command::CommandFailure;
using settings::OrganizationProfile;
using Clock = std::chrono::system_clock;

enum class ModelField {
  lastCompletedTurn, completedTurns, projection, sessionId, reason, failed, sendError, sending,
  preparingMedia, preparingSurface, preparingAttachments, loadingEarlier, visibleLimit, historyError,
  historyNotice, historyAnchor, historyAnchorIsJump, historyAnchorInteraction, historyRevision, jumpTargetId,
  jumpRequests, highlightedTurnId, navigationEntries, lastLocalSubmission, liveWork, workUpdate, routedInputs,
  routedNotice, routedNoticeTask, routedNoticeEpoch, managedWorkers, monitor, surfaceSessions, generation,
  boundSurface, boundProfile, boundProfileEpoch, boundAgentDir, boundBriselBind, boundQuenchetDir,
  activeTransport, activeExternalRuntime, externalSubId, externalControl, externalLiveThinking,
  upgradingToSocket, restoredIndexed, restoredSurfaceHasExternalAgent, nativeTurns, nativeTurnFailures,
  pendingWaiters, mediaWaiters, enrichmentTask, wasStreamBusy, navigationRevision, projectedWorkUpdate,
  scrollInteraction, liveNativeThinking, changingNativeModel, nativeModelChoiceRevision, nativeModelSnapshot,
  localModelInventory,
};

struct LocalSubmission {
  base::Uuid surface;
  std::optional<std::string> sessionId;
  std::string prompt;
  Clock::time_point at;
};

// The engine scope of a native owner.
struct NativeScope {
  std::string agentDir;  // canonical path
  bool explicitAgentDir = false;
  std::optional<std::string> briselBind, briselDB, briselVault, quenchetDir, briselQuenchetDir;
  bool operator==(const NativeScope&) const = default;
  auto operator<=>(const NativeScope&) const = default;
  static NativeScope make(const std::optional<std::string>& agentDir, const std::optional<std::string>& briselBind,
                          const std::optional<std::string>& quenchetDir);
};

// Identity of a native session owner.
struct NativeTurnKey {
  base::Uuid profile;
  NativeScope scope;
  base::Uuid surface;
  std::string session;
  std::int64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const NativeTurnKey&) const = default;
  auto operator<=>(const NativeTurnKey&) const = default;
};

// The task of one native turn: cancelled by the user's stop, finished once on main with
// the loop's result or error.
struct NativeTurnTask : ModelTask {
  bool finished = false;
  std::optional<NativeTurnResult> result;
  std::exception_ptr error;
  std::vector<std::function<void()>> waiters;
  // Runs `then` on main once the turn has ended (at once when it has).
  void whenFinished(std::function<void()> then) {
    if (finished) return then();
    waiters.push_back(std::move(then));
  }
  void finish() {
    finished = true;
    for (auto& w : std::exchange(waiters, {})) w();
  }
};

// A running native turn.
struct NativeTurn {
  base::Uuid id;
  native::IndexedSession indexed;
  std::shared_ptr<NativeTurnTask> task;
};

struct LiveThinking {
  std::string text;
  std::optional<std::int64_t> startedAtMs;
};

// What an external agent reports of its control state.
struct ExternalControlState {
  bool connected = false;
  bool busy = false;
  bool activeInZUzi = false;
  bool operator==(const ExternalControlState&) const = default;
};

// An image sent to an external agent.
struct ACPImageAttachment {
  base::Uuid id;
  std::string fileName, mimeType, base64Data;
};

// The external session runtime, as far as this model uses it (its owner builds the rest).
class ExternalSessionRuntime {
 public:
  virtual ~ExternalSessionRuntime() = default;
  // Hands a prompt to the external agent; `done` (on main) tells whether it took it.
  virtual void send(const std::string&, std::vector<ACPImageAttachment>, std::function<void(bool)> done) {
    done(false);
  }
  virtual void selectModel(const std::string&, std::function<void(bool)> done) { done(false); }
  // Asks the external agent for the page before `before`; the page arrives through the
  // runtime's feed, the answer as a command result with `id`.
  virtual void loadEarlier(const std::string& before, const std::string& id, const base::Uuid& subscriber,
                           ConversationTransport::Completion done) = 0;
  // Stops the agent's current turn; `done` on main.
  virtual void cancel(std::function<void()> done) { done(); }
  // Sets the agent's thinking level; its outcome shows in the runtime's control state.
  virtual void selectThinking(const std::string&, std::function<void()> done) { done(); }
};

// The slash commands of a bound Pi conversation, offered only to the tab they belong to.
struct PiCommandSnapshot {
  std::string workspace;
  base::Uuid surface;
  std::string session, cwd;
  OrganizationProfile profile;
  std::int64_t epoch = 0;
  std::vector<SlashCommand> commands;
};

// One-shot signal with which a native turn tells its launcher whether the user's input
// reached the journal. Any thread may resolve it; the first result wins.
class NativeInputCommitGate {
 public:
  using Waiter = std::function<void(std::exception_ptr)>;  // null: committed
  void resolve(std::exception_ptr result);
  // Calls `waiter` with the result: at once when settled, else when resolved.
  void wait(Waiter waiter);

 private:
  std::mutex lock_;
  bool settled_ = false;
  std::exception_ptr result_;
  Waiter waiter_;
};

// A restore or binding step found the surface bound elsewhere meanwhile; callers treat it
// as nothing to show.
class BindingChanged : public std::runtime_error {
 public:
  BindingChanged() : std::runtime_error("The conversation was switched meanwhile.") {}
};

// A media preview request ended by its caller's cancellation.
class MediaPreviewCancelled : public std::runtime_error {
 public:
  MediaPreviewCancelled() : std::runtime_error("The media preview was cancelled.") {}
};

// A file staged in the composer.
struct ComposerAttachment {
  enum class Kind { image, video, file };
  std::string url;  // the file's path
  Kind kind = Kind::file;
  std::optional<std::string> selectionFor;    // a selection mask: the digest of its image
  std::optional<std::string> expectedDigest;  // "sha256:<hex>" of this file
};

enum class ConversationImageMode { instant, cloud };
std::string imageModeTitle(ConversationImageMode mode);

using MediaPreview = std::string;  // the media preview frame's media, as JSON text
using ResultCallback = std::function<void(std::optional<CommandResult>, std::exception_ptr)>;
using MediaCallback = std::function<void(std::optional<MediaPreview>, std::exception_ptr)>;

struct PendingWaiter {
  ResultCallback resume;
  TaskRef timeout;  // the waiting task's timer, cancelled once the waiter is answered
};

class ConversationModel {
 public:
  ConversationModel(base::Executor& main, MainTimers& timers);
  ~ConversationModel();
  ConversationModel(const ConversationModel&) = delete;
  ConversationModel& operator=(const ConversationModel&) = delete;

  base::Signal<ModelField>& changed() { return changed_; }

 private:
  base::Signal<ModelField> changed_;  // first: the properties below refer to it

 public:
  template <typename T, typename Eq = std::equal_to<T>>
  using Prop = Observed<T, ModelField, Eq>;
  using F = ModelField;

  // ---- stored state ----
  Prop<std::optional<CompletedTurnEvent>> lastCompletedTurn{changed_, F::lastCompletedTurn};
  Prop<std::vector<CompletedTurnEvent>> completedTurns{changed_, F::completedTurns};
  // Changed in place by the stream reader; every write announces.
  Prop<std::shared_ptr<ConversationProjection>, NeverEqual<std::shared_ptr<ConversationProjection>>> projection{
      changed_, F::projection};
  Prop<std::optional<std::string>> sessionId{changed_, F::sessionId};
  Prop<std::optional<std::string>> reason{changed_, F::reason};
  Prop<bool> failed{changed_, F::failed, false};
  Prop<std::optional<std::string>> sendError{changed_, F::sendError};
  Prop<bool> sending{changed_, F::sending, false};
  Prop<bool> preparingMedia{changed_, F::preparingMedia, false};
  Prop<std::optional<base::Uuid>> preparingSurface{changed_, F::preparingSurface};
  Prop<TaskRef, SameObject<ModelTask>> preparingAttachments{changed_, F::preparingAttachments};
  Prop<bool> loadingEarlier{changed_, F::loadingEarlier, false};
  Prop<int> visibleLimit{changed_, F::visibleLimit, 30};
  Prop<std::optional<std::string>> historyError{changed_, F::historyError};
  Prop<std::optional<std::string>> historyNotice{changed_, F::historyNotice};
  Prop<std::optional<std::string>> historyAnchor{changed_, F::historyAnchor};
  Prop<bool> historyAnchorIsJump{changed_, F::historyAnchorIsJump, false};
  Prop<int> historyAnchorInteraction{changed_, F::historyAnchorInteraction, 0};
  Prop<int> historyRevision{changed_, F::historyRevision, 0};
  Prop<std::optional<std::string>> jumpTargetId{changed_, F::jumpTargetId};
  Prop<int> jumpRequests{changed_, F::jumpRequests, 0};
  Prop<std::optional<std::string>> highlightedTurnId{changed_, F::highlightedTurnId};
  Prop<std::optional<LocalSubmission>, NeverEqual<std::optional<LocalSubmission>>> lastLocalSubmission{
      changed_, F::lastLocalSubmission};
  Prop<std::optional<LiveWork>> liveWork{changed_, F::liveWork};
  Prop<int> workUpdate{changed_, F::workUpdate, 0};
  Prop<std::vector<RoutedInput>> routedInputs{changed_, F::routedInputs};
  Prop<std::optional<std::string>> routedNotice{changed_, F::routedNotice};
  Prop<TaskRef, SameObject<ModelTask>> routedNoticeTask{changed_, F::routedNoticeTask};
  Prop<std::uint32_t> routedNoticeEpoch{changed_, F::routedNoticeEpoch, 0};
  Prop<std::vector<ManagedWorker>> managedWorkers{changed_, F::managedWorkers};
  Prop<std::optional<MonitorStats>> monitor{changed_, F::monitor};
  Prop<std::map<base::Uuid, std::string>> surfaceSessions{changed_, F::surfaceSessions};
  Prop<int> generation{changed_, F::generation, 0};
  Prop<std::optional<base::Uuid>> boundSurface{changed_, F::boundSurface};
  Prop<std::optional<OrganizationProfile>> boundProfile{changed_, F::boundProfile};
  Prop<std::optional<std::int64_t>> boundProfileEpoch{changed_, F::boundProfileEpoch};
  Prop<std::optional<std::string>> boundAgentDir{changed_, F::boundAgentDir};
  Prop<std::optional<std::string>> boundBriselBind{changed_, F::boundBriselBind};
  Prop<std::optional<std::string>> boundQuenchetDir{changed_, F::boundQuenchetDir};
  Prop<std::shared_ptr<ConversationTransport>, SameObject<ConversationTransport>> activeTransport{
      changed_, F::activeTransport};
  Prop<std::shared_ptr<ExternalSessionRuntime>, SameObject<ExternalSessionRuntime>> activeExternalRuntime{
      changed_, F::activeExternalRuntime};
  Prop<std::optional<base::Uuid>> externalSubId{changed_, F::externalSubId};
  Prop<std::optional<ExternalControlState>> externalControl{changed_, F::externalControl};
  Prop<LiveThinking, NeverEqual<LiveThinking>> externalLiveThinking{changed_, F::externalLiveThinking};
  Prop<bool> upgradingToSocket{changed_, F::upgradingToSocket, false};
  Prop<std::optional<native::IndexedSession>, NeverEqual<std::optional<native::IndexedSession>>> restoredIndexed{
      changed_, F::restoredIndexed};
  Prop<bool> restoredSurfaceHasExternalAgent{changed_, F::restoredSurfaceHasExternalAgent, false};
  Prop<std::map<NativeTurnKey, NativeTurn>, NeverEqual<std::map<NativeTurnKey, NativeTurn>>> nativeTurns{
      changed_, F::nativeTurns};
  Prop<std::map<NativeTurnKey, std::string>> nativeTurnFailures{changed_, F::nativeTurnFailures};
  Prop<std::map<std::string, PendingWaiter>, NeverEqual<std::map<std::string, PendingWaiter>>> pendingWaiters{
      changed_, F::pendingWaiters};
  Prop<std::map<std::string, MediaCallback>, NeverEqual<std::map<std::string, MediaCallback>>> mediaWaiters{
      changed_, F::mediaWaiters};
  Prop<TaskRef, SameObject<ModelTask>> enrichmentTask{changed_, F::enrichmentTask};
  Prop<bool> wasStreamBusy{changed_, F::wasStreamBusy, false};
  Prop<int> navigationRevision{changed_, F::navigationRevision, -1};
  Prop<int> projectedWorkUpdate{changed_, F::projectedWorkUpdate, 0};
  Prop<int> scrollInteraction{changed_, F::scrollInteraction, 0};
  Prop<std::map<NativeTurnKey, LiveThinking>, NeverEqual<std::map<NativeTurnKey, LiveThinking>>> liveNativeThinking{
      changed_, F::liveNativeThinking};
  Prop<bool> changingNativeModel{changed_, F::changingNativeModel, false};
  Prop<int> nativeModelChoiceRevision{changed_, F::nativeModelChoiceRevision, 0};
  // The last computed readiness and the facts it was computed for.
  struct NativeModelSnapshot {
    NativeTurnKey owner;
    std::optional<native::ModelSelection> selection;
    int choiceRevision = 0;
    NativeModelReadiness state;
  };
  Prop<std::optional<NativeModelSnapshot>, NeverEqual<std::optional<NativeModelSnapshot>>> nativeModelSnapshot{
      changed_, F::nativeModelSnapshot};
  // Models offered by discovered local model servers.
  Prop<std::vector<native::NativeLocalModels::Model>> localModelInventory{changed_, F::localModelInventory};

  // The projection's turn outline, read in place (announced as navigationEntries when
  // the projection's navigation revision moves; never copied per frame).
  const std::vector<NavigationEntry>& navigationEntries() const;

  // ---- derived state ----
  bool isConnected() const;
  bool isNativeReady() const;
  bool isExternalReady() const;
  bool isBound(const base::Uuid& surface) const;
  bool isConnected(const base::Uuid& surface) const;
  bool isReadyForInput(const base::Uuid& surface) const;
  bool isBound(const base::Uuid& surface, const OrganizationProfile& profile, std::int64_t epoch) const;
  bool busy() const;
  bool nativeBusy() const;
  bool connectionFinished() const;
  bool canLoadRestoredEarlier() const;
  bool showsNativeModelInventory() const;
  bool hasNativeWriter(const native::IndexedSession& journal) const;
  std::optional<NativeTurnKey> currentNativeOwner() const;
  std::string liveThinkingText() const;
  std::optional<std::int64_t> liveThinkingStartedAtMs() const;
  std::optional<ModelOption> currentModel() const;
  // The provider and model the shown journal records (the projection's current model).
  std::optional<native::ModelSelection> journalModelSelection() const;
  std::optional<PiCommandSnapshot> commandSnapshot(const std::optional<base::Uuid>& surface,
                                                   const OrganizationProfile& profile, std::int64_t epoch) const;

  // ---- completions and the submission echo ----
  void publishCompletion(CompletedTurnEvent event);
  std::vector<CompletedTurnEvent> takeCompletedTurns();
  void recordLocalSubmission(const base::Uuid& surface, const std::optional<std::string>& session, std::string prompt);
  std::optional<Clock::time_point> activeJustSentAt() const;
  std::optional<std::string> activeJustSentPrompt() const;

  // ---- notices, send error, anchor, pruning ----
  void showRoutedNotice(const std::optional<std::string>& text);
  void clearRoutedNotice();
  void clearSendError();
  void anchorHistory(const std::optional<std::string>& rowId);
  void pruneSurfaces(const std::set<base::Uuid>& live);

  // ---- awaited socket requests ----
  // Sends `payload` (every value as text) and waits for the result frame with `id`.
  // `done` gets the result (whatever its `ok`), or the send failure, a CommandFailure on
  // time-out, or the failPendingWaiters message. An id still waiting is refused.
  void sendAndWait(const std::string& id, const std::map<std::string, std::string>& payload,
                   std::vector<EncodedImageAttachment> images, std::shared_ptr<ConversationTransport> on,
                   std::chrono::milliseconds timeout, ResultCallback done);
  using SendStep = std::function<void(ConversationTransport::Completion)>;
  void waitForResult(const std::string& id, const std::string& operation, std::chrono::milliseconds timeout,
                     SendStep send, ResultCallback done);
  // Resumes every waiter (and media waiter) with a CommandFailure carrying `message`.
  void failPendingWaiters(const std::string& message);
  // The stream reader hands the results of an applied batch here.
  void deliverResults(std::vector<CommandResult> results);
  void deliverMedia(std::vector<std::pair<std::string, MediaPreview>> previews);

  // ---- submission and model selection ----
  struct Submission {
    std::string prompt;
    std::vector<ComposerAttachment> attachments;
    std::optional<ConversationImageMode> imageMode;
    std::string deliverAs = "auto";
    base::Uuid surface;
    std::string session;
    std::optional<std::string> branch;
    std::optional<OrganizationProfile> profile;
    // A native model the composer already admitted for this turn (and its prompt branch).
    std::optional<NativeTurnAdmission> admission;
  };
  // Hands what the user typed to the surface's backend; `done` (on main) tells whether a
  // destination accepted it. Refusals the user must act on land in `sendError`.
  void submit(Submission submission, std::function<void(bool)> done);
  // Changes the conversation's model; failures land in `sendError`.
  void selectModel(const ModelOption& option, std::function<void(bool)> done);
  // The model options to offer.
  std::vector<ModelOption> models() const;

  // ---- todos of a Pi session ----
  using Done = std::function<void(std::exception_ptr)>;  // null: the agent applied it
  // "todo_add" against the live work's branch and revision. A refusal or failure comes as
  // a CommandFailure (the wait's own failures unchanged).
  void sendPiTodoAdd(const std::string& title, const std::vector<std::string>& notes, Done done);
  // "todo_edit"; failures of the wait add that the task may have changed.
  void sendPiTodoEdit(const std::string& itemId, const std::string& title, const std::string& session,
                      const std::string& branch, const std::string& goal, std::int64_t revision,
                      const std::optional<std::vector<std::string>>& notes, Done done);
  static constexpr std::chrono::milliseconds kTodoTimeout{5000};

  static constexpr std::chrono::milliseconds kModelChangeTimeout{5000};
  static constexpr std::chrono::milliseconds kPromptTimeout{25000};
  static constexpr std::chrono::milliseconds kRetainedPromptTimeout{60000};

  // ---- surface binding ----
  // What the window binds the model to. Absent workspace or surface: nothing to bind.
  struct LoadRequest {
    std::optional<base::Uuid> workspace, surface;
    OrganizationProfile profile;
    std::int64_t profileEpoch = 0;
    std::optional<std::string> agentDir, briselBind, quenchetDir;
    std::optional<std::string> nativeSessionId;
    std::optional<std::string> nativeSessionFile;  // journal path
    std::optional<Environment> environment;        // none: the process environment
  };
  // Binds the surface to its backend: a native journal restored from disk, or the Pi
  // conversation socket (reconnecting with back-off). `task` is the caller's; cancelling
  // it ends the binding at its next check. `finished` runs on main once the binding is
  // over (for a socket, when the live feed has ended for good).
  void load(LoadRequest request, TaskRef task, std::function<void()> finished = {});
  // Ends the binding of `generation` with a status; nothing for an older binding or a
  // cancelled task.
  void stop(int generation, const std::string& reason, bool failed, const TaskRef& task = nullptr);
  // The publish function of one socket stream run (a copy of the feed's projection and
  // the turns that ended); false once the binding is stale.
  bool applySocketProjection(int generation, const std::shared_ptr<ConversationTransport>& transport,
                             const base::Uuid& surface, const TaskRef& task,
                             std::shared_ptr<ConversationProjection> projection,
                             std::vector<CompletedTurnEvent> events);
  static constexpr int kProtocolVersion = 3;
  static constexpr std::chrono::milliseconds kPollInterval{350};
  static constexpr int kSocketWaitPolls = 16;
  static constexpr std::array<std::chrono::milliseconds, 4> kBackoff{
      std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
      std::chrono::milliseconds(2000)};
  static std::optional<std::string> routedNoticeText(const std::optional<std::string>& disposition);

  // ---- native restore ----
  // Shows the journal of `session` (the given file, else the one found under the agent
  // folder). `done` on main: nothing, the restore's failure, or BindingChanged.
  void loadNativeSession(const base::Uuid& workspace, const base::Uuid& surface, const std::string& session,
                         const std::optional<std::string>& file, const std::optional<std::string>& agentDir,
                         const std::optional<std::string>& briselBind, const std::optional<std::string>& quenchetDir,
                         const TaskRef& task, Done done);
  // Runs `prepare` off main and applies its result while the binding is current; an
  // older state of the journal shown is skipped.
  void restoreNativeSession(const base::Uuid& surface, const std::optional<std::string>& agentDir,
                            const std::optional<std::string>& briselBind, const std::optional<std::string>& quenchetDir,
                            const TaskRef& task, std::function<RestoredSession()> prepare, Done done);
  void applyNativeRestoration(RestoredSession restored, bool external, const base::Uuid& surface,
                              const std::optional<std::string>& agentDir, const std::optional<std::string>& briselBind,
                              const std::optional<std::string>& quenchetDir);
  void scheduleTailModelLookup(const native::IndexedSession& indexed, const std::optional<std::string>& agentDir);
  bool displaysNativeJournal(const NativeTurnKey& owner) const;
  // A fresh index of the journal, refused unless it is the owner's file and session and no
  // shorter than `indexed`. Blocking; off main.
  static native::IndexedSession reindexNativeJournal(const native::IndexedSession& indexed, const NativeTurnKey& owner);

  // Shared with the stream reducer and the enrichment work.
  std::shared_ptr<StreamEnrichmentBox> streamEnrichmentBox = std::make_shared<StreamEnrichmentBox>();
  std::optional<SessionKey> lastEnrichedBinding;
  TaskRef tailHydrationTask, importedWorkersTask, nativeUsageTask;

  // ---- the surface's commands ----
  // Stops whatever does the work the user sees on `surface`: the external agent, the Pi
  // socket's turn ("cancel"), or the native turn. Failures land in `sendError`.
  void cancel(const base::Uuid& surface, const std::string& session, const std::optional<std::string>& branch,
              const std::optional<OrganizationProfile>& profile, std::function<void()> done = {});
  // Asks every native turn of the surface to stop (the surface goes away).
  void cancelNativeTurns(const base::Uuid& surface);
  void respondToUIPrompt(const std::string& promptId, std::optional<bool> confirmed,
                         std::optional<std::string> selection, std::optional<std::string> value, bool cancelled,
                         std::function<void()> done = {});
  void selectThinking(const std::string& level, std::function<void()> done = {});
  // `done` gets whether Pi took it and the status line to show.
  void sendMessageToSession(const std::string& slug, const std::string& text,
                            std::function<void(bool, std::string)> done);
  void refreshCollaboration();
  // A media preview prepared by Pi for the row's media block; no time-out. Raising
  // `cancel` ends the wait (MediaPreviewCancelled) and tells Pi to stop preparing.
  void previewMedia(const std::string& blockId, const std::string& session, const base::Uuid& surface,
                    const std::optional<std::string>& branch, base::CancelToken cancel, MediaCallback done);
  // sendAndWait with flag fields.
  void sendFieldsAndWait(const std::string& id, ConversationTransport::CommandFields fields,
                         std::shared_ptr<ConversationTransport> on, std::chrono::milliseconds timeout,
                         ResultCallback done);
  static constexpr std::chrono::milliseconds kCancelTimeout{5000};
  static constexpr std::chrono::milliseconds kRequestTimeout{5000};

  // ---- native turns ----
  struct NativeLaunch {
    std::string prompt;
    std::vector<EncodedImageAttachment> images;
    std::string cwd;
    std::optional<std::string> agentDir, briselBind, quenchetDir;
    base::Uuid workspace, surface;
    std::optional<NativeTurnAdmission> admission;
    std::optional<std::string> gateOccurrenceId;
    std::string gateOutcomeDetail;
  };
  // Starts a native turn on the shown journal; `done` (on main) gets true once the user's
  // input is in the journal. The turn goes on in the background.
  void launchNativeTurn(NativeLaunch launch, std::function<void(bool)> done);
  // Waits (on main) for this model's turns writing that journal to end by themselves.
  void settleFinishingNativeWriters(const native::IndexedSession& matching, std::function<void()> done);
  void setNativeTurnRunner(std::shared_ptr<NativeTurnRunner> runner);
  const std::shared_ptr<NativeTurnRunner>& nativeTurnRunner() const { return nativeTurnRunner_; }
  void setNativeInputGate(std::shared_ptr<NativeInputGate> gate) { nativeInputGate_ = std::move(gate); }
  // Stops this model's turns writing that journal (the owner's first) and waits for each.
  void cancelAndSettleNativeWriters(const native::IndexedSession& matching, const NativeTurnKey& owner,
                                    std::function<void()> done);
  // Rebuilds the surface's conversation from `indexed`; `done` gets the failure.
  void reloadNativeSession(const native::IndexedSession& indexed, const base::Uuid& workspace,
                           const base::Uuid& surface, const std::optional<std::string>& agentDir,
                           const std::optional<std::string>& briselBind, const std::optional<std::string>& quenchetDir,
                           Done done);
  // Follows one side answer: reloads the conversation from the journal's newer states
  // while `owner` is shown, until the answer is final or 100 one-second waits passed.
  void observeNativeSideAnswer(const native::IndexedSession& session, const std::string& occurrenceId,
                               const NativeTurnKey& owner, const base::Uuid& workspace, const base::Uuid& surface,
                               const std::optional<std::string>& agentDir, const std::optional<std::string>& briselBind,
                               const std::optional<std::string>& quenchetDir);
  static constexpr int kSideAnswerWaits = 100;
  static constexpr std::chrono::milliseconds kSideAnswerWait{1000};

  // The native session a prompt goes to.
  struct NativePromptContext {
    OrganizationProfile profile;
    std::int64_t profileEpoch = 0;
    base::Uuid surface;
    std::string session;
    std::optional<std::string> branch;
    std::int64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const NativePromptContext&) const = default;
  };
  std::optional<NativePromptContext> nativePromptContext() const;

  // ---- native model readiness ----
  // The stored readiness while its facts still hold (same owner, journal model and choice
  // revision, no model change in flight), else checking. No I/O.
  NativeModelReadiness nativeModelReadiness() const;
  // Computes the readiness off main and stores it unless the facts changed meanwhile or
  // `task` was cancelled. `done` on main.
  void refreshNativeModelReadiness(bool forceDiscovery, TaskRef task, std::function<void()> done = {});
  // Refreshes the local model inventory (when a native inventory is shown).
  void refreshLocalModels(bool force, TaskRef task, std::function<void()> done = {});

  // ---- history paging and jumps ----
  void loadEarlier(bool keepPosition, std::optional<std::string> jumpTarget, std::optional<int> jumpRevision,
                   std::function<void()> finished = {});
  void jumpToTurn(const std::string& id);

  base::Executor& main() { return main_; }
  // Posts to main while this model lives; safe from any thread.
  const std::shared_ptr<MainGate>& gate() const { return gate_; }
  MainTimers& timers() { return timers_; }

  static constexpr std::chrono::milliseconds kHistoryTimeout{60000};
  static constexpr std::chrono::milliseconds kRoutedNoticeLife{4500};
  static constexpr std::chrono::milliseconds kHighlightLife{2200};
  static constexpr int kJumpContextTurns = 200;
  static constexpr int kJumpPageLimit = 24;

  // Test hook: the durations above, scaled (1.0 in the app).
  void setTimeScaleForTesting(double scale) { timeScale_ = scale; }

 private:
  std::chrono::milliseconds scaled(std::chrono::milliseconds d) const;
  bool sameBinding(int generation, const std::optional<std::string>& session) const;
  struct JumpSearch;
  void raiseVisibleWindow(std::size_t index, std::size_t count);
  std::optional<std::string> resolveJumpTarget(const std::string& id, std::size_t* index) const;
  void startHighlightTimer(int revision);
  void continueJumpSearch(std::shared_ptr<JumpSearch> search);
  void finishEarlierPage(int generation, const std::optional<std::string>& session, int interaction,
                         std::optional<std::string> firstRowId, std::optional<std::string> anchor,
                         bool isJump, std::optional<int> jumpRevision);

  void submitExternal(Submission submission, std::function<void(bool)> done);
  void submitToPi(Submission submission, std::function<void(bool)> done);
  void deliverToPi(Submission submission, std::string text, std::vector<EncodedImageAttachment> images,
                   int generation, std::optional<std::string> capturedSession,
                   std::optional<std::optional<std::string>> capturedBranch,
                   std::shared_ptr<ConversationTransport> transport, std::function<void(bool)> done);
  void clearPreparation();
  // One binding's socket phase: what load handed it and where its waits stand.
  struct SocketPhase {
    int gen = 0;
    TaskRef task;
    base::Uuid workspace, surface;
    std::optional<std::string> agentDir, nativeSessionId, nativeSessionFile;
    std::optional<Environment> environment;
    std::string socketPath;
    bool liveNativeTurn = false;
    int attempt = 0;
    int polls = 0;
    std::function<void()> finished;
    void end() {
      if (auto f = std::exchange(finished, nullptr)) f();
    }
  };
  void socketPhase(std::shared_ptr<SocketPhase> phase);
  void connectAttempt(std::shared_ptr<SocketPhase> phase);
  void streamEnded(std::shared_ptr<SocketPhase> phase, std::optional<StreamEnd> end, std::exception_ptr error);
  void sleepThen(const TaskRef& task, std::chrono::milliseconds delay, std::function<void()> then);
  void resetForNewSession();
  void selectNativeThinking(const std::string& level, std::function<void()> done);
  void submitNative(Submission submission, std::function<void(bool)> done);
  // One native submission from its commit on: what was captured, and the exit.
  struct NativeSubmit;
  using NativeSubmitRef = std::shared_ptr<NativeSubmit>;
  bool submissionCurrent(const NativeSubmit& c) const;
  void dispatchNative(NativeSubmitRef c);
  void applyRouteAction(NativeSubmitRef c, NativeGateRouteAction action);
  void sendNowLaunch(NativeSubmitRef c, native::IndexedSession session, std::optional<std::string> occurrenceId);
  void nativeDeliveryFailed(NativeSubmitRef c, std::exception_ptr error);
  void nativeOutcomeEpilogue(NativeSubmitRef c, native::IndexedSession session, std::string notice);
  void compactNative(NativeSubmitRef c);
  void askOnTheSide(NativeSubmitRef c);
  void queueNativeTodo(NativeSubmitRef c, native::IndexedSession receipt, std::string occurrence);
  void interruptNative(NativeSubmitRef c, native::IndexedSession receipt, std::string occurrenceId);
  void runInterruptAndStartReplacement(NativeSubmitRef c, native::IndexedSession from, std::string occurrenceId,
                                       std::function<void(bool, std::exception_ptr)> done);
  // Runs `work` on a worker thread and `then` on main with its value or error, unless this
  // model is gone by then.
  template <typename T>
  void offMain(std::function<T()> work, std::function<void(std::optional<T>, std::exception_ptr)> then);
  void completeNativeTurn(NativeTurnKey key, base::Uuid turnId, std::shared_ptr<NativeTurnTask> task,
                          std::shared_ptr<NativeInputCommitGate> gate, native::IndexedSession launchSession,
                          NativeLaunch launch);
  void refreshAfterTurn(NativeTurnKey key, native::IndexedSession launchSession, NativeLaunch launch,
                        std::function<void(std::exception_ptr)> done);
  void restoreForLoad(std::shared_ptr<SocketPhase> phase,
                      std::optional<std::pair<NativeTurnKey, native::IndexedSession>> liveTurn,
                      std::optional<std::string> briselBind, std::optional<std::string> quenchetDir);
  void describeMissingSocket(std::shared_ptr<SocketPhase> phase);

  base::Executor& main_;
  std::shared_ptr<MainGate> gate_;
  MainTimers& timers_;
  double timeScale_ = 1.0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<TaskRef> highlightTimers_;
  std::shared_ptr<NativeTurnRunner> nativeTurnRunner_ = std::make_shared<StoreOnlyTurnRunner>();
  std::shared_ptr<StandInInputGate> defaultInputGate_ = std::make_shared<StandInInputGate>();
  std::shared_ptr<NativeInputGate> nativeInputGate_ = defaultInputGate_;
};

}  // namespace velinto::conversation
