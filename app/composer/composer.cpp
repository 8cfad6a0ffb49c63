#include "app/composer/composer.hpp"

#include <algorithm>

namespace velinto::composer {

namespace pending = conversation::column;

Composer::Composer(base::Executor& main, ConversationModel& conversation, DraftStore& custody, ComposerHost& host)
    : main_(main), conversation_(conversation), custody_(custody), host_(host) {}

Composer::~Composer() { *alive_ = false; }

// ---- the draft ----

std::string Composer::draftKey() const {
  const ComposerSelection sel = host_.selection();
  std::optional<std::string> session;
  if (sel.surface) {
    const auto& sessions = conversation_.surfaceSessions();
    if (auto it = sessions.find(*sel.surface); it != sessions.end()) session = it->second;
  }
  return composer::draftKey(sel.surfaceKey, session);
}

std::optional<DraftCustody> Composer::custody() const { return custody_[draftKey()]; }

const DraftCustody* Composer::entry() const {
  const auto& drafts = custody_.drafts();
  auto it = drafts.find(draftKey());
  return it == drafts.end() ? nullptr : &it->second;
}

std::string Composer::draft() const {
  const DraftCustody* d = entry();
  return d ? d->text : std::string();
}

void Composer::write(const std::string& key, DraftCustody draft) { custody_.write(key, std::move(draft)); }

void Composer::setDraft(const std::string& text) { setDraft(draftKey(), text); }

void Composer::setDraft(const std::string& key, const std::string& text) {
  DraftCustody d = custody_[key].value_or(DraftCustody{});
  d.text = text;
  write(key, std::move(d));
}

std::optional<ConversationImageMode> Composer::imageMode() const {
  const DraftCustody* d = entry();
  return d ? d->imageMode : std::nullopt;
}

void Composer::setImageMode(std::optional<ConversationImageMode> mode) {
  const std::string key = draftKey();
  DraftCustody d = custody_[key].value_or(DraftCustody{});
  d.imageMode = mode;
  write(key, std::move(d));
}

std::vector<ComposerAttachment> Composer::attachments() const {
  const DraftCustody* d = entry();
  return d ? d->attachments : std::vector<ComposerAttachment>{};
}

void Composer::setAttachments(std::vector<ComposerAttachment> attachments) {
  const std::string key = draftKey();
  DraftCustody d = custody_[key].value_or(DraftCustody{});
  d.attachments = std::move(attachments);
  write(key, std::move(d));
}

// ---- derived values ----

bool Composer::hasInputContent() const {
  const DraftCustody* d = entry();
  return d && composer::hasInputContent(d->text, d->attachments.size());
}

std::string Composer::prompt() const {
  const ComposerSelection sel = host_.selection();
  PlaceholderFacts f;
  if (conversation_.activeExternalRuntime() && conversation_.externalControl()) {
    const auto& x = *conversation_.externalControl();
    f.external = ExternalAgentFacts{.kind = host_.externalAgentKind().value_or(""),
                                    .busy = x.busy,
                                    .activeInZUzi = x.activeInZUzi,
                                    .connected = x.connected};
  }
  const DraftCustody* d = entry();
  f.draftHasImageMode = d && d->imageMode;
  f.nativeReady = conversation_.isNativeReady();
  if (auto native = host_.nativeModel()) f.nativeModelReady = native->readiness == ModelReadiness::ready;
  if (auto model = conversation_.currentModel()) {
    f.currentModelName = model->name;
    f.currentModelProvider = model->provider;
  }
  if (sel.surface) f.surfaceTitle = sel.surfaceTitle.value_or("");
  return placeholder(f);
}

std::vector<SlashCommand> Composer::matchingCommands() const {
  const ComposerSelection sel = host_.selection();
  std::vector<SlashCommand> agent;
  if (auto snapshot = conversation_.commandSnapshot(sel.surface, sel.profile, sel.profileEpoch))
    agent = snapshot->commands;
  const DraftCustody* d = entry();
  static const std::string kEmpty;
  return composer::matchingCommands(d ? d->text : kEmpty, conversation_.isConnected(), conversation_.isNativeReady(),
                                    agent);
}

bool Composer::surfaceReady() const {
  const ComposerSelection sel = host_.selection();
  if (!sel.surface || !conversation_.isReadyForInput(*sel.surface)) return false;
  const auto& sessions = conversation_.surfaceSessions();
  auto it = sessions.find(*sel.surface);
  std::optional<std::string> recorded = it == sessions.end() ? std::nullopt : std::optional(it->second);
  return recorded == conversation_.sessionId();
}

bool Composer::working() const { return conversation_.busy(); }

bool Composer::isSending() const { return conversation_.sending() || custody_.isSubmitting(draftKey()); }

bool Composer::sendModelReady() const {
  if (imageMode() == ConversationImageMode::instant) return true;
  // The host reports a native model only while the native runtime serves the conversation.
  auto native = host_.nativeModel();
  return !native || !native->context || native->readiness == ModelReadiness::ready;
}

std::optional<PendingDraftSend> Composer::pendingSend() const {
  return pending::composerPendingSend(custody_, draftKey());
}

std::optional<std::string> Composer::liveBranch() const {
  const auto& work = conversation_.liveWork();
  return work ? work->branch : std::nullopt;
}

bool Composer::attachmentsOnOtherBranch(const DraftCustody&, const std::optional<std::string>&) const {
  // Owner-scoped attachments (media reopened from a conversation) carry the branch they
  // were made on; the attachments staged here are never owner-scoped.
  return false;
}

pending::PendingSendInputs Composer::pendingInputs() const {
  const ComposerSelection sel = host_.selection();
  pending::PendingSendInputs in;
  in.composerKey = draftKey();
  auto native = host_.nativeModel();
  if (native) {
    in.context = native->context;
    in.modelReady = native->readiness == ModelReadiness::ready;
  }
  in.busy = conversation_.busy();
  in.sending = conversation_.sending();
  in.selectedSurface = sel.surface;
  in.activeProfile = sel.profile.id;
  in.activeProfileEpoch = sel.profileEpoch;
  in.modelChoiceRevision = conversation_.nativeModelChoiceRevision();
  const auto branch = liveBranch();
  in.attachmentsOnOtherBranch = [this, branch](const DraftCustody& d) { return attachmentsOnOtherBranch(d, branch); };
  return in;
}

bool Composer::pendingReady() const { return pending::pendingSendReady(custody_, pendingInputs()); }

// ---- prompt history ----

std::string Composer::historyScope() const {
  const ComposerSelection sel = host_.selection();
  if (!sel.surface || !conversation_.isBound(*sel.surface, sel.profile, sel.profileEpoch)) return "";
  return sel.surface->str() + "/" + conversation_.sessionId().value_or("-") + "/" + sel.profile.id.str() + "/" +
         std::to_string(sel.profileEpoch) + "/" + std::to_string(conversation_.generation());
}

std::optional<PromptHistory> Composer::history(const std::string& key) const {
  const std::string scope = historyScope();
  if (scope.empty() || key != draftKey()) return std::nullopt;
  auto current = [this, key, scope] { return key == draftKey() && historyScope() == scope; };
  PromptHistory h;
  h.scope = scope;
  h.rows = [this, current] {
    std::vector<HistoryRow> rows;
    const auto& projection = conversation_.projection();
    if (!current() || !projection) return rows;
    for (const auto& item : projection->displayTurns()) rows.push_back({item.id, historyText(item)});
    return rows;
  };
  h.canLoadEarlier = [this, current] {
    const auto& projection = conversation_.projection();
    return current() && !conversation_.loadingEarlier() && projection && projection->historyBefore.has_value();
  };
  h.loadEarlier = [this, current, alive = std::weak_ptr<bool>(alive_)](std::function<void(bool)> done) {
    const auto& projection = conversation_.projection();
    if (!current() || conversation_.loadingEarlier() || !projection || !projection->historyBefore) {
      done(false);
      return;
    }
    const std::string before = *projection->historyBefore;
    conversation_.loadEarlier(true, std::nullopt, std::nullopt, [this, current, alive, before, done] {
      if (alive.expired() || !current()) return done(false);
      const auto& now = conversation_.projection();
      if (!now || !now->historyBefore) return done(true);
      done(*now->historyBefore != before);
    });
  };
  return h;
}

// ---- view state and reactions ----

void Composer::setNotice(std::optional<std::string> text) {
  if (text == notice_) return;
  notice_ = std::move(text);
  changed_.emit(ComposerField::notice);
}

void Composer::mount() {
  const std::string key = draftKey();
  if (mountedDraftKey_ != key) {
    const bool promote = !mountedDraftKey_ || *mountedDraftKey_ == key ||
                         (mountedDraftKey_->size() >= 2 && mountedDraftKey_->ends_with("/-") &&
                          key.starts_with(mountedDraftKey_->substr(0, mountedDraftKey_->size() - 1)));
    if (promote) custody_.promotePlaceholder(key);
    mountedDraftKey_ = key;
    changed_.emit(ComposerField::mountedDraftKey);
  }
}

void Composer::draftTextChanged(const std::string& text) {
  conversation_.clearSendError();
  if (!text.empty()) conversation_.clearRoutedNotice();
  setNotice(std::nullopt);
}

void Composer::sessionChanged() {
  const auto& slot = custody_.pendingSend();
  const auto session = conversation_.sessionId();
  const ComposerSelection sel = host_.selection();
  if (slot && sel.surface && slot->context.surface == *sel.surface && session && *session != slot->context.session)
    custody_.setPendingSend(std::nullopt);
  closeNewProject();
}

// ---- project folder ----

std::optional<std::string> Composer::cwd() const {
  const auto& projection = conversation_.projection();
  if (projection && projection->cwd && !projection->cwd->empty()) return projection->cwd;
  return host_.surfaceCwd();
}

FolderMenu Composer::folderMenu(double layoutWidth) const {
  FolderMenuInputs in;
  in.cwd = cwd();
  in.projectsHome = host_.projectsHome();
  in.recent = host_.recentProjectFolders(in.cwd);
  in.homeProjects = host_.homeProjects();
  in.layoutWidth = layoutWidth;
  return composer::folderMenu(in);
}

void Composer::openNewProject() {
  creatingNewProject_ = true;
  newProjectName_.clear();
  newProjectError_.reset();
  changed_.emit(ComposerField::newProject);
}

void Composer::closeNewProject() {
  if (!creatingNewProject_ && newProjectName_.empty() && !newProjectError_) return;
  creatingNewProject_ = false;
  newProjectName_.clear();
  newProjectError_.reset();
  changed_.emit(ComposerField::newProject);
}

void Composer::setNewProjectName(const std::string& name) {
  if (name == newProjectName_) return;
  newProjectName_ = name;
  newProjectError_.reset();  // any edit clears a shown error
  changed_.emit(ComposerField::newProject);
}

void Composer::submitNewProject() {
  if (auto refused = host_.createProjectInHome(newProjectName_)) {
    newProjectError_ = *refused;
    changed_.emit(ComposerField::newProject);
    return;
  }
  closeNewProject();
}

void Composer::nativeContextChanged() {
  auto mine = pendingSend();
  auto native = host_.nativeModel();
  if (mine && native && native->context && *native->context != mine->context) custody_.setPendingSend(std::nullopt);
}

void Composer::modelChoiceChanged() {
  auto mine = pendingSend();
  if (mine && mine->modelChoiceRevision != conversation_.nativeModelChoiceRevision())
    custody_.setPendingSend(std::nullopt);
}

// ---- sending ----

void Composer::send(const std::string& mode, const std::string& key, bool) {
  if (key != draftKey()) return;  // a view built for another tab or session
  // Voice mode is never active in this build, so a typed send always goes on here.
  if (mountedDraftKey_ != key) return;
  if (!hasInputContent()) return;
  if (custody_.isSubmitting(key)) return;
  auto draft = custody_[key];
  if (!draft) return;
  const ComposerSelection sel = host_.selection();
  if (!sel.surface) return;
  const base::Uuid surface = *sel.surface;
  if (!conversation_.isReadyForInput(surface)) return;
  const auto session = conversation_.sessionId();
  if (!session) return;
  const auto& sessions = conversation_.surfaceSessions();
  if (auto it = sessions.find(surface); it == sessions.end() || it->second != *session) return;
  if (!conversation_.isBound(surface, sel.profile, sel.profileEpoch)) return;
  const auto branch = liveBranch();
  if (attachmentsOnOtherBranch(*draft, branch)) {
    setNotice(pending::kBranchChangedNotice);
    return;
  }
  // The native gate: a draft never goes to a native conversation whose model is not ready.
  const bool instantImage = draft->imageMode == ConversationImageMode::instant && !trimmed(draft->text).starts_with("/");
  if (!instantImage) {
    auto native = host_.nativeModel();
    if (native && native->context && !conversation_.busy() && native->readiness != ModelReadiness::ready) {
      if (mode == "auto") {
        if (!pendingSend())
          pending::parkPendingSend(custody_, key, *native->context, conversation_.nativeModelChoiceRevision());
      } else {
        setNotice(kModelNotReady);
      }
      return;
    }
  }
  if (!custody_.beginSubmitting(key)) return;
  if (custody_.pendingSend() && custody_.pendingSend()->key == key) custody_.setPendingSend(std::nullopt);
  dispatch({*draft, key, sel.profile, sel.profileEpoch, surface, *session, branch, mode});
}

void Composer::resumePendingSend() {
  auto mine = pendingSend();
  if (!mine) return;
  auto draft = custody_[mine->key];
  const auto in = pendingInputs();
  switch (pending::resumePendingSend(custody_, in)) {
    case pending::ResumeOutcome::nothing: return;
    case pending::ResumeOutcome::branchChanged: setNotice(pending::kBranchChangedNotice); return;
    case pending::ResumeOutcome::dispatch: break;
  }
  if (!draft) {
    custody_.endSubmitting(mine->key);
    return;
  }
  const auto& c = mine->context;
  dispatch({*draft, mine->key, c.profile, c.profileEpoch, c.surface, c.session, liveBranch(), "auto"});
}

void Composer::cancelPendingSend() {
  if (pendingSend()) custody_.setPendingSend(std::nullopt);
}

void Composer::dispatch(Dispatch d) {
  // The dispatch starts on the next turn of main, like a task: the user may switch tabs or
  // edit meanwhile, and every such change ends it before anything is submitted.
  main_.post([this, alive = alive_, d = std::move(d)]() mutable {
    DraftStore& custody = custody_;
    if (!*alive) {
      custody.endSubmitting(d.key);
      return;
    }
    const ComposerSelection sel = host_.selection();
    auto now = custody_[d.key];
    const bool current = now && now->revision == d.draft.revision && sel.surface == d.surface &&
                         sel.profileEpoch == d.epoch && sel.profile == d.profile &&
                         conversation_.isBound(d.surface, d.profile, d.epoch);
    if (!current) {
      custody.endSubmitting(d.key);
      return;
    }
    ConversationModel::Submission s;
    s.prompt = d.draft.text;
    s.attachments = d.draft.attachments;
    s.imageMode = d.draft.imageMode;
    s.deliverAs = d.deliverAs;
    s.surface = d.surface;
    s.session = d.session;
    s.branch = d.branch;
    s.profile = d.profile;
    conversation_.submit(std::move(s), [this, alive, &custody, d](bool accepted) {
      if (*alive) {
        if (accepted) settle(d.key, d.draft.text, d.draft.attachments, d.draft.revision);
        discardReleasedAttachments();
      }
      custody.endSubmitting(d.key);
    });
  });
}

void Composer::sideAsk(const std::string& key, const std::optional<base::Uuid>& surface,
                       const std::optional<std::string>& session, const std::optional<std::string>& branch) {
  if (key != draftKey()) return;
  if (!surface || !session) return;
  auto draft = custody();
  if (draft && !draft->attachments.empty()) {
    setNotice(kSideAskAttachments);
    return;
  }
  const std::string text = draft ? draft->text : std::string();
  const std::string question = trimmed(text);
  if (question.empty()) return;
  const auto profile = conversation_.boundProfile();
  main_.post([this, alive = alive_, key, text, question, surface = *surface, session = *session, branch, profile] {
    if (!*alive) return;
    ConversationModel::Submission s;
    s.prompt = question.starts_with("/ask") ? question : "/ask " + question;
    s.deliverAs = "auto";
    s.surface = surface;
    s.session = session;
    s.branch = branch;
    s.profile = profile;
    conversation_.submit(std::move(s), [this, alive, key, text](bool accepted) {
      if (*alive && accepted) settle(key, text, {}, std::nullopt);
    });
  });
}

void Composer::stop(const std::string& key) {
  if (key != draftKey()) return;
  const ComposerSelection sel = host_.selection();
  const auto session = conversation_.sessionId();
  if (!sel.surface || !session) return;
  conversation_.cancel(*sel.surface, *session, liveBranch(), conversation_.boundProfile());
}

void Composer::settle(const std::string& key, const std::string& text, const std::vector<ComposerAttachment>& sent,
                      const std::optional<base::Uuid>& revision) {
  auto draft = custody_[key];
  if (!draft) return;  // its tab was closed meanwhile
  DraftCustody d = *draft;
  std::erase_if(d.attachments, [&](const ComposerAttachment& a) {
    return std::any_of(sent.begin(), sent.end(), [&](const ComposerAttachment& s) {
      return s.url == a.url && s.kind == a.kind && s.selectionFor == a.selectionFor &&
             s.expectedDigest == a.expectedDigest;
    });
  });
  const bool unchanged = !revision || draft->revision == *revision;
  if (unchanged && d.text == text) {
    d.text.clear();
    d.imageMode.reset();
    if (key == draftKey()) setNotice(std::nullopt);
  }
  write(key, std::move(d));
  host_.didSend();
}

void Composer::discardReleasedAttachments() {
  if (deferredDiscard_.empty()) return;
  std::vector<std::string> released, held;
  for (const auto& path : deferredDiscard_) {
    bool stillHeld = false;
    for (const auto& [key, draft] : custody_.drafts()) {
      for (const auto& a : draft.attachments)
        if (sameFile(a.url, path)) stillHeld = true;
      if (stillHeld) break;
    }
    (stillHeld ? held : released).push_back(path);
  }
  if (released.empty()) return;
  discard(released);
  deferredDiscard_ = std::move(held);
  changed_.emit(ComposerField::deferredDiscard);
}

// ---- attachments ----

bool Composer::stageClipboard(const Clipboard& board, const std::string& key) {
  Staged staged = stage(board);
  if (staged.attachments.empty() && !staged.notice) return false;
  addAttachments(staged.attachments, key);
  if (key == draftKey()) setNotice(staged.notice);
  return true;
}

void Composer::addAttachments(const std::vector<ComposerAttachment>& attachments, const std::string& key) {
  DraftCustody d = custody_[key].value_or(DraftCustody{});
  for (const auto& a : attachments) {
    const bool known = std::any_of(d.attachments.begin(), d.attachments.end(),
                                   [&](const ComposerAttachment& b) { return sameFile(a.url, b.url); });
    if (!known) d.attachments.push_back(a);
  }
  write(key, std::move(d));
}

void Composer::removeAttachment(const ComposerAttachment& attachment) {
  auto list = attachments();
  std::erase_if(list, [&](const ComposerAttachment& a) { return a.url == attachment.url; });
  setAttachments(std::move(list));
  if (attachment.selectionFor) return;  // a selection mask's file is never queued
  deferredDiscard_.push_back(attachment.url);
  changed_.emit(ComposerField::deferredDiscard);
  if (!conversation_.sending()) discardReleasedAttachments();
}

bool Composer::drop(const std::vector<std::string>& urls, bool surfaceReadyThen, const std::string& keyThen) {
  if (!surfaceReadyThen || keyThen != draftKey()) return false;
  std::vector<ComposerAttachment> dropped;
  for (const auto& path : filePaths(urls)) dropped.push_back({path, classify(path), std::nullopt, std::nullopt});
  if (dropped.empty()) return false;
  addAttachments(dropped, keyThen);
  return true;
}

}  // namespace velinto::composer
