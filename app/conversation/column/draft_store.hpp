// DraftStore: everything the user has typed but not sent yet, for every conversation tab
// of one window. One draft per draft key ("<workspace>/<surface>/<session>", "-" for an
// absent part); a tab without a session keeps its draft under its placeholder key
// ("<workspace>/<surface>/-") until the session arrives. The store also holds the one send
// that waits for its conversation's model (`pendingSend`), the keys being dispatched right
// now (`submitting`: custody) and each tab's media-selection drafts. Nothing is persisted.
//
//   DraftStore store;
//   store.write(key, DraftCustody{.text = "hello"});     // new revision, key most recent
//   store.promotePlaceholder(sessionKey);                // the placeholder draft moves over
//   store.pruneClosed(liveSurfaces);                     // at most 50 closed drafts stay
//
// Main executor only. Every property announces itself on `changed()` when written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/conversation/conversation_model.hpp"
#include "app/conversation/observed.hpp"
#include "base/uuid.hpp"

namespace velinto::conversation::column {

// One draft.
struct DraftCustody {
  std::string text;
  std::vector<ComposerAttachment> attachments;
  std::optional<ConversationImageMode> imageMode;
  base::Uuid revision;  // replaced by the store whenever the content changes
  // Same text bytes, attachments and image mode; revisions are not compared.
  bool sameContent(const DraftCustody& other) const;
  friend bool operator==(const DraftCustody& a, const DraftCustody& b) {
    return a.sameContent(b) && a.revision == b.revision;
  }
};

// What a native prompt is sent against: the conversation model's own record (profile and
// epoch, surface, session, branch, the journal's device and inode).
using NativePromptContext = ConversationModel::NativePromptContext;

// A send that waits for its conversation's model. It goes out only while the draft, the
// context and the model choice are still the ones it was made with.
struct PendingDraftSend {
  std::string key;
  NativePromptContext context;
  base::Uuid draftRevision;
  int modelChoiceRevision = 0;
  bool operator==(const PendingDraftSend&) const = default;
};

// An unfinished region selection on a media file; the store only keeps it.
struct MaskStroke {
  std::vector<std::pair<double, double>> points;
  double width = 0;
  bool erase = false;
  bool operator==(const MaskStroke&) const = default;
};
struct MediaSelectionDraft {
  std::vector<MaskStroke> strokes;
  std::optional<std::string> baseMaskPNG;  // bytes
  std::optional<std::string> selectionText;
  std::string subject;
  bool erase = false;
  bool operator==(const MediaSelectionDraft&) const = default;
};
// The parts of a media reference that name a selection.
struct MediaSelectionRef {
  std::string storeId, blockId, assetId;
};

class DraftStore {
 public:
  enum class Field { drafts, recency, pendingSend, submitting, selections };
  static constexpr std::size_t kClosedDraftLimit = 50;

  DraftStore() = default;
  DraftStore(const DraftStore&) = delete;
  DraftStore& operator=(const DraftStore&) = delete;

  base::Signal<Field>& changed() { return changed_; }

 private:
  base::Signal<Field> changed_;

 public:
  // Read-only from outside; change them through the operations below.
  const std::map<std::string, DraftCustody>& drafts() const { return drafts_.get(); }
  const std::vector<std::string>& recency() const { return recency_.get(); }
  const std::set<std::string>& submitting() const { return submitting_.get(); }
  const std::map<base::Uuid, std::map<std::string, MediaSelectionDraft>>& selections() const {
    return selections_.get();
  }

  // The draft stored for `key`, or none.
  std::optional<DraftCustody> operator[](const std::string& key) const;
  // Stores a draft (none removes it). Unchanged text, attachments and image mode change
  // nothing; otherwise the draft gets a fresh revision, its key becomes the most recent,
  // and a pending send of the key is dropped.
  void write(const std::string& key, std::optional<DraftCustody> draft);
  void touch(const std::string& key);
  // Text (any character, white space too), an attachment or an image mode.
  bool hasContent(const std::string& key) const;

  // The tab's session id arrived: its placeholder draft moves to `sessionKey` unless the
  // session's own draft has content or either key is being sent.
  void promotePlaceholder(const std::string& sessionKey);
  // Swaps the session draft with the tab's placeholder draft; twice restores both.
  void showAlternate(const std::string& sessionKey);
  // Re-targets the pending send when its key is `from`.
  void movePending(const std::string& from, const std::string& to);
  // Forgets drafts of closed tabs beyond the 50 most recent with content; drafts being
  // sent or waiting to be sent are kept and count against the 50.
  void pruneClosed(const std::set<base::Uuid>& liveSurfaces);

  // The pending slot. Writing an equal value announces nothing.
  const std::optional<PendingDraftSend>& pendingSend() const { return pendingSend_.get(); }
  void setPendingSend(std::optional<PendingDraftSend> send) { pendingSend_.set(std::move(send)); }

  // Custody: false when the key was already being sent.
  bool beginSubmitting(const std::string& key);
  void endSubmitting(const std::string& key);
  bool isSubmitting(const std::string& key) const { return submitting_.get().count(key) > 0; }

  std::optional<MediaSelectionDraft> selection(const base::Uuid& surface, const std::string& session,
                                               const MediaSelectionRef& reference) const;
  void setSelection(const base::Uuid& surface, const std::string& session, const MediaSelectionRef& reference,
                    std::optional<MediaSelectionDraft> draft);

  // "<workspace>/<surface>/-" for a session key; none for a key without "/" or whose last
  // part is already "-".
  static std::optional<std::string> placeholderKey(std::string_view key);
  // The second non-empty "/" piece read as a UUID.
  static std::optional<base::Uuid> surfaceOf(std::string_view key);

 private:
  void removeFromRecency(const std::string& key);
  static std::string selectionKey(const std::string& session, const MediaSelectionRef& reference);

  Observed<std::map<std::string, DraftCustody>, Field> drafts_{changed_, Field::drafts};
  Observed<std::vector<std::string>, Field> recency_{changed_, Field::recency};
  Observed<std::optional<PendingDraftSend>, Field> pendingSend_{changed_, Field::pendingSend};
  Observed<std::set<std::string>, Field> submitting_{changed_, Field::submitting};
  Observed<std::map<base::Uuid, std::map<std::string, MediaSelectionDraft>>, Field> selections_{changed_,
                                                                                                 Field::selections};
};

}  // namespace velinto::conversation::column
