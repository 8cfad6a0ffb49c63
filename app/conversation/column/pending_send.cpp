#include "app/conversation/column/pending_send.hpp"

namespace velinto::conversation::column {

std::optional<PendingDraftSend> composerPendingSend(const DraftStore& store, const std::string& composerKey) {
  const auto& pending = store.pendingSend();
  if (!pending || pending->key != composerKey) return std::nullopt;
  return pending;
}

bool pendingSendReady(const DraftStore& store, const PendingSendInputs& in) {
  auto pending = composerPendingSend(store, in.composerKey);
  if (!pending) return false;
  if (!in.context || *in.context != pending->context) return false;
  if (in.busy || in.sending) return false;
  if (in.selectedSurface != pending->context.surface) return false;
  if (in.activeProfile != pending->context.profile.id || in.activeProfileEpoch != pending->context.profileEpoch)
    return false;
  auto draft = store[pending->key];
  if (!draft || draft->revision != pending->draftRevision) return false;
  return in.modelReady && in.modelChoiceRevision == pending->modelChoiceRevision;
}

ResumeOutcome resumePendingSend(DraftStore& store, const PendingSendInputs& in) {
  if (!pendingSendReady(store, in)) return ResumeOutcome::nothing;
  const PendingDraftSend pending = *store.pendingSend();
  auto draft = store[pending.key];
  if (!draft || draft->revision != pending.draftRevision) return ResumeOutcome::nothing;
  if (store.isSubmitting(pending.key)) return ResumeOutcome::nothing;
  if (in.attachmentsOnOtherBranch && in.attachmentsOnOtherBranch(*draft)) {
    store.setPendingSend(std::nullopt);
    return ResumeOutcome::branchChanged;
  }
  if (!store.beginSubmitting(pending.key)) return ResumeOutcome::nothing;
  if (store.pendingSend() && store.pendingSend()->key == pending.key) store.setPendingSend(std::nullopt);
  return ResumeOutcome::dispatch;
}

bool parkPendingSend(DraftStore& store, const std::string& key, const NativePromptContext& context,
                     int modelChoiceRevision) {
  auto draft = store[key];
  if (!draft) return false;
  if (composerPendingSend(store, key)) return true;  // already waiting: a second press does nothing
  PendingDraftSend pending;
  pending.key = key;
  pending.context = context;
  pending.draftRevision = draft->revision;
  pending.modelChoiceRevision = modelChoiceRevision;
  store.setPendingSend(std::move(pending));
  return true;
}

}  // namespace velinto::conversation::column
