// The rules by which a parked send goes out by itself once the conversation's model is
// ready: the composer asks `pendingSendReady` whenever something it depends on changes and
// calls `resumePendingSend` when it answers yes. Custody (the store's submitting set) keeps
// a draft that is being dispatched from being sent twice, moved or pruned.
//
//   PendingSendInputs in{.composerKey = key, .context = model.context(), ...};
//   if (pendingSendReady(store, in)) switch (resumePendingSend(store, in)) { ... }
//
// Main executor only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/conversation/column/draft_store.hpp"

namespace velinto::conversation::column {

// What the composer knows at the moment it asks.
struct PendingSendInputs {
  std::string composerKey;                       // the composer's current draft key
  std::optional<NativePromptContext> context;    // the conversation's native prompt context now
  bool busy = false, sending = false;            // the conversation's
  std::optional<base::Uuid> selectedSurface;     // the window's
  std::optional<base::Uuid> activeProfile;       // the team model's active organisation profile
  std::int64_t activeProfileEpoch = 0;
  bool modelReady = false;                       // native model readiness is "ready"
  int modelChoiceRevision = 0;
  // True when an owner-scoped attachment of the draft was made on another branch than the
  // conversation's live branch.
  std::function<bool(const DraftCustody&)> attachmentsOnOtherBranch;
};

// The pending send the composer may see: the slot's value when its key is the composer's.
std::optional<PendingDraftSend> composerPendingSend(const DraftStore& store, const std::string& composerKey);

// True when the composer's pending send may go out now: same context, surface, profile and
// epoch, model choice and draft revision, the model ready and the conversation idle.
bool pendingSendReady(const DraftStore& store, const PendingSendInputs& in);

enum class ResumeOutcome {
  nothing,        // not ready, the draft changed or is being sent: the slot stays as it is
  branchChanged,  // the slot was cleared; show kBranchChangedNotice
  dispatch,       // custody taken and the slot cleared: dispatch the draft with "auto"
};
inline constexpr const char* kBranchChangedNotice =
    "The conversation branch changed. Reopen the media before sending.";

// Takes custody of the pending draft and clears the slot, or says why not. The caller
// dispatches on `dispatch` and calls `store.endSubmitting(key)` when the dispatch ends.
ResumeOutcome resumePendingSend(DraftStore& store, const PendingSendInputs& in);

// Parking: an automatic send while the model is not ready. Writes a pending send for `key`
// unless one for it exists already; false when there is no draft to park.
bool parkPendingSend(DraftStore& store, const std::string& key, const NativePromptContext& context,
                     int modelChoiceRevision);

}  // namespace velinto::conversation::column
