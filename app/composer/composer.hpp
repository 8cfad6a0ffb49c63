// Composer: the model behind the prompt composer of the selected conversation tab. It reads
// and writes the tab's draft in the window's DraftStore under the tab's draft key, checks a
// draft before it goes, hands it to ConversationModel::submit with the chosen delivery,
// settles it once accepted (edits made meanwhile stay), parks an "auto" send while the
// model is being set up, stages pasted and dropped files, and deletes staged files once no
// draft holds them.
//
//   Composer composer(main, conversation, custody, host);
//   composer.mount();                              // takes up the current draft key
//   composer.setDraft("fix the build");
//   composer.send("auto", composer.draftKey());    // checks, then dispatches on main
//
// Main executor only. Every asynchronous step captures what it acted on (key, revision,
// tab, profile and epoch) and checks it again before it commits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/composer/composer_rules.hpp"
#include "app/composer/composer_staging.hpp"
#include "app/composer/folder_menu.hpp"
#include "app/composer/prompt_recall.hpp"
#include "app/conversation/column/draft_store.hpp"
#include "app/conversation/column/pending_send.hpp"
#include "app/conversation/conversation_model.hpp"
#include "base/executor.hpp"
#include "base/observer.hpp"

namespace velinto::composer {

using conversation::ConversationImageMode;
using conversation::ConversationModel;
using conversation::column::DraftCustody;
using conversation::column::DraftStore;
using conversation::column::NativePromptContext;
using conversation::column::PendingDraftSend;
using settings::OrganizationProfile;

// What the window tells the composer about its selection and profile.
struct ComposerSelection {
  std::optional<base::Uuid> workspace, surface;
  std::string surfaceKey = "-/-";          // WorkspaceModel::surfaceKey(workspace, surface)
  std::optional<std::string> surfaceTitle{};
  OrganizationProfile profile{};           // the active organisation profile
  std::int64_t profileEpoch = 0;
};

// The native model's readiness, while the conversation is served by the native runtime.
enum class ModelReadiness { ready, setup, failed, checking };
struct NativeModelState {
  std::optional<NativePromptContext> context{};
  ModelReadiness readiness = ModelReadiness::ready;
  bool journalHasModelSelection = false;
};

// The window's side of the composer. Defaults stand in for neighbours not built yet.
class ComposerHost {
 public:
  virtual ~ComposerHost() = default;
  virtual ComposerSelection selection() const = 0;
  // None: no native model to wait for (every send goes straight on).
  virtual std::optional<NativeModelState> nativeModel() const { return std::nullopt; }
  // Whether the conversation is on screen (instant results may still show there).
  virtual bool isConversationVisible() const { return true; }
  // A draft was settled after an accepted send.
  virtual void didSend() {}
  // The harness kind of the external agent driving the tab ("claude", "codex", ...).
  virtual std::optional<std::string> externalAgentKind() const { return std::nullopt; }

  // ---- project folders: the window's folder handlers ----
  virtual std::optional<std::string> surfaceCwd() const { return std::nullopt; }
  virtual std::optional<std::string> projectsHome() const { return std::nullopt; }
  virtual std::vector<std::filesystem::path> homeProjects() const { return {}; }
  virtual std::vector<std::filesystem::path> recentProjectFolders(const std::optional<std::string>&) const {
    return {};
  }
  virtual void chooseProjectFolder() {}
  virtual void selectProjectFolder(const std::filesystem::path&) {}
  virtual void revealInFileManager(const std::filesystem::path&) {}
  // Makes a project folder named `name` in the projects home: none when it was made, else
  // the sentence that says why not.
  virtual std::optional<std::string> createProjectInHome(const std::string&) {
    return std::string("Set a projects home folder first.");
  }
};

enum class ComposerField { notice, mountedDraftKey, deferredDiscard, newProject };

class Composer {
 public:
  Composer(base::Executor& main, ConversationModel& conversation, DraftStore& custody, ComposerHost& host);
  ~Composer();
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  base::Signal<ComposerField>& changed() { return changed_; }
  ConversationModel& conversation() const { return conversation_; }
  DraftStore& store() const { return custody_; }
  ComposerHost& host() const { return host_; }

  // ---- the draft of the selected tab ----
  std::string draftKey() const;
  std::optional<DraftCustody> custody() const;
  // The stored draft of the selected tab in place (no copy), or null; valid until the
  // store changes.
  const DraftCustody* entry() const;
  std::string draft() const;
  void setDraft(const std::string& text);
  // Writes into the draft of `key` (a field still bound to an earlier key writes there).
  void setDraft(const std::string& key, const std::string& text);
  std::optional<ConversationImageMode> imageMode() const;
  void setImageMode(std::optional<ConversationImageMode> mode);
  std::vector<ComposerAttachment> attachments() const;
  void setAttachments(std::vector<ComposerAttachment> attachments);

  // ---- derived values ----
  bool hasInputContent() const;
  std::string prompt() const;
  std::vector<SlashCommand> matchingCommands() const;
  bool surfaceReady() const;
  bool working() const;
  bool showStop() const { return working() && !hasInputContent(); }
  bool isSending() const;
  bool sendModelReady() const;
  std::optional<PendingDraftSend> pendingSend() const;
  bool pendingReady() const;

  // The prompt history of the draft `key` for the field's recall; none turns recall off.
  // Each callback checks again that the history is still current and gives nothing when not.
  std::optional<PromptHistory> history(const std::string& key) const;

  // ---- project folder ----
  // The conversation's working folder: the agent's own, else the tab's.
  std::optional<std::string> cwd() const;
  FolderMenu folderMenu(double layoutWidth) const;
  bool creatingNewProject() const { return creatingNewProject_; }
  const std::string& newProjectName() const { return newProjectName_; }
  const std::optional<std::string>& newProjectError() const { return newProjectError_; }
  void openNewProject();
  void closeNewProject();
  void setNewProjectName(const std::string& name);
  // Creates the project named in the row through the window; a refusal keeps the row open.
  void submitNewProject();

  // ---- view state ----
  const std::optional<std::string>& notice() const { return notice_; }
  void setNotice(std::optional<std::string> text);
  const std::optional<std::string>& mountedDraftKey() const { return mountedDraftKey_; }
  const std::vector<std::string>& deferredDiscard() const { return deferredDiscard_; }

  // ---- reactions the view wires ----
  // The draft key changed (also once when the composer first shows): promotes the tab's
  // placeholder draft and takes the key up; sending refuses any other key.
  void mount();
  // The draft's text changed (typing or from outside): old notices go.
  void draftTextChanged(const std::string& text);
  // The conversation's session id, prompt context or model choice changed: a pending send
  // that no longer fits is dropped.
  void sessionChanged();
  void nativeContextChanged();
  void modelChoiceChanged();

  // ---- sending ----
  // `mode`: "auto", "steer", "followUp", "interruptNow" or "queueTodo".
  void send(const std::string& mode, const std::string& key, bool voiceOrigin = false);
  void resumePendingSend();
  void cancelPendingSend();
  void sideAsk(const std::string& key, const std::optional<base::Uuid>& surface,
               const std::optional<std::string>& session, const std::optional<std::string>& branch);
  // Stops the running turn (the stop button, or the send button while there is no input).
  void stop(const std::string& key);
  void settle(const std::string& key, const std::string& text, const std::vector<ComposerAttachment>& sent,
              const std::optional<base::Uuid>& revision);
  void discardReleasedAttachments();

  // ---- attachments ----
  bool stageClipboard(const Clipboard& board, const std::string& key);
  void addAttachments(const std::vector<ComposerAttachment>& attachments, const std::string& key);
  void removeAttachment(const ComposerAttachment& attachment);
  // Dropped URLs, with the readiness and key captured when the drop target was built.
  bool drop(const std::vector<std::string>& urls, bool surfaceReadyThen, const std::string& keyThen);

  static constexpr const char* kSideAskAttachments = "Side Ask sends text only. Remove the attachments before using it.";
  static constexpr const char* kModelNotReady =
      "The model is still being set up. Only a plain send can wait for it; send again when it is ready.";

 private:
  struct Dispatch {
    DraftCustody draft;
    std::string key;
    OrganizationProfile profile;
    std::int64_t epoch = 0;
    base::Uuid surface;
    std::string session;
    std::optional<std::string> branch;
    std::string deliverAs;
  };
  void dispatch(Dispatch d);
  std::optional<std::string> liveBranch() const;
  bool attachmentsOnOtherBranch(const DraftCustody& draft, const std::optional<std::string>& branch) const;
  conversation::column::PendingSendInputs pendingInputs() const;
  std::string historyScope() const;
  void write(const std::string& key, DraftCustody draft);

  base::Executor& main_;
  ConversationModel& conversation_;
  DraftStore& custody_;
  ComposerHost& host_;
  base::Signal<ComposerField> changed_;
  std::optional<std::string> notice_;
  std::optional<std::string> mountedDraftKey_;
  std::vector<std::string> deferredDiscard_;
  bool creatingNewProject_ = false;
  std::string newProjectName_;
  std::optional<std::string> newProjectError_;
  // Cleared at destruction: tasks still queued on main find it false and do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velinto::composer
