#include "app/conversation/column/draft_store.hpp"

#include <algorithm>

namespace velinto::conversation::column {

namespace {

bool sameAttachment(const ComposerAttachment& a, const ComposerAttachment& b) {
  return a.url == b.url && a.kind == b.kind && a.selectionFor == b.selectionFor &&
         a.expectedDigest == b.expectedDigest;
}

}  // namespace

bool DraftCustody::sameContent(const DraftCustody& other) const {
  return text == other.text && imageMode == other.imageMode &&
         std::equal(attachments.begin(), attachments.end(), other.attachments.begin(), other.attachments.end(),
                    sameAttachment);
}

std::optional<DraftCustody> DraftStore::operator[](const std::string& key) const {
  auto it = drafts_.get().find(key);
  if (it == drafts_.get().end()) return std::nullopt;
  return it->second;
}

void DraftStore::write(const std::string& key, std::optional<DraftCustody> draft) {
  if (!draft) {
    drafts_.mutate([&](auto& d) { d.erase(key); });
    removeFromRecency(key);
  } else {
    auto it = drafts_.get().find(key);
    if (it != drafts_.get().end() && it->second.sameContent(*draft)) return;
    draft->revision = base::Uuid::v4();
    drafts_.mutate([&](auto& d) { d[key] = std::move(*draft); });
    touch(key);
  }
  // Editing a waiting draft takes back its send: the user sends again after the edit.
  if (pendingSend_.get() && pendingSend_.get()->key == key) pendingSend_.set(std::nullopt);
}

void DraftStore::touch(const std::string& key) {
  recency_.mutate([&](auto& r) {
    std::erase(r, key);
    r.push_back(key);
  });
}

void DraftStore::removeFromRecency(const std::string& key) {
  recency_.mutate([&](auto& r) { std::erase(r, key); });
}

bool DraftStore::hasContent(const std::string& key) const {
  auto it = drafts_.get().find(key);
  if (it == drafts_.get().end()) return false;
  const DraftCustody& d = it->second;
  return !d.text.empty() || !d.attachments.empty() || d.imageMode.has_value();
}

void DraftStore::promotePlaceholder(const std::string& sessionKey) {
  auto placeholder = placeholderKey(sessionKey);
  if (!placeholder) return;
  auto parked = drafts_.get().find(*placeholder);
  if (parked == drafts_.get().end()) return;
  if (isSubmitting(*placeholder) || isSubmitting(sessionKey)) return;
  if (hasContent(sessionKey)) return;  // the session's own draft wins; the composer offers a switch
  DraftCustody moved = parked->second;   // keeps its revision, so a moved pending send still matches
  drafts_.mutate([&](auto& d) {
    d.erase(*placeholder);
    d[sessionKey] = std::move(moved);
  });
  removeFromRecency(*placeholder);
  touch(sessionKey);
  movePending(*placeholder, sessionKey);
}

void DraftStore::showAlternate(const std::string& sessionKey) {
  auto placeholder = placeholderKey(sessionKey);
  if (!placeholder) return;
  auto parkedIt = drafts_.get().find(*placeholder);
  if (parkedIt == drafts_.get().end()) return;
  if (isSubmitting(sessionKey) || isSubmitting(*placeholder)) return;
  DraftCustody parked = parkedIt->second;
  std::optional<DraftCustody> current = (*this)[sessionKey];
  drafts_.mutate([&](auto& d) {
    if (current) d[*placeholder] = *current;
    else d.erase(*placeholder);
    d[sessionKey] = std::move(parked);
  });
  touch(sessionKey);
  if (drafts_.get().count(*placeholder) == 0) removeFromRecency(*placeholder);
  else touch(*placeholder);
  // The pending send stays with the draft it was made for.
  if (pendingSend_.get() && pendingSend_.get()->key == sessionKey) movePending(sessionKey, *placeholder);
  else movePending(*placeholder, sessionKey);
}

void DraftStore::movePending(const std::string& from, const std::string& to) {
  if (!pendingSend_.get() || pendingSend_.get()->key != from) return;
  PendingDraftSend moved = *pendingSend_.get();
  moved.key = to;
  pendingSend_.set(std::move(moved));
}

void DraftStore::pruneClosed(const std::set<base::Uuid>& liveSurfaces) {
  selections_.mutate([&](auto& all) { std::erase_if(all, [&](const auto& e) { return !liveSurfaces.count(e.first); }); });

  std::vector<std::string> closed;
  for (const auto& key : recency_.get()) {
    auto surface = surfaceOf(key);
    if (!surface || !liveSurfaces.count(*surface)) closed.push_back(key);
  }
  auto isProtected = [&](const std::string& key) {
    return isSubmitting(key) || (pendingSend_.get() && pendingSend_.get()->key == key);
  };
  std::size_t protectedCount = 0;
  std::vector<std::string> candidates;
  for (const auto& key : closed) {
    if (isProtected(key)) ++protectedCount;
    else if (hasContent(key)) candidates.push_back(key);
  }
  const std::size_t keep = protectedCount >= kClosedDraftLimit ? 0 : kClosedDraftLimit - protectedCount;
  std::set<std::string> surviving;
  for (std::size_t i = candidates.size() > keep ? candidates.size() - keep : 0; i < candidates.size(); ++i)
    surviving.insert(candidates[i]);
  for (const auto& key : closed)
    if (!surviving.count(key) && !isProtected(key)) write(key, std::nullopt);
}

bool DraftStore::beginSubmitting(const std::string& key) {
  if (isSubmitting(key)) return false;
  submitting_.mutate([&](auto& s) { s.insert(key); });
  return true;
}

void DraftStore::endSubmitting(const std::string& key) {
  submitting_.mutate([&](auto& s) { s.erase(key); });
}

std::string DraftStore::selectionKey(const std::string& session, const MediaSelectionRef& reference) {
  return session + "/" + reference.storeId + "/" + reference.blockId + "/" + reference.assetId;
}

std::optional<MediaSelectionDraft> DraftStore::selection(const base::Uuid& surface, const std::string& session,
                                                         const MediaSelectionRef& reference) const {
  auto tab = selections_.get().find(surface);
  if (tab == selections_.get().end()) return std::nullopt;
  auto it = tab->second.find(selectionKey(session, reference));
  if (it == tab->second.end()) return std::nullopt;
  return it->second;
}

void DraftStore::setSelection(const base::Uuid& surface, const std::string& session,
                              const MediaSelectionRef& reference, std::optional<MediaSelectionDraft> draft) {
  const std::string key = selectionKey(session, reference);
  selections_.mutate([&](auto& all) {
    if (draft) {
      all[surface][key] = std::move(*draft);
      return;
    }
    auto tab = all.find(surface);
    if (tab == all.end()) return;
    tab->second.erase(key);
    if (tab->second.empty()) all.erase(tab);
  });
}

std::optional<std::string> DraftStore::placeholderKey(std::string_view key) {
  auto slash = key.rfind('/');
  if (slash == std::string_view::npos || key.substr(slash + 1) == "-") return std::nullopt;
  return std::string(key.substr(0, slash + 1)) + "-";
}

std::optional<base::Uuid> DraftStore::surfaceOf(std::string_view key) {
  std::vector<std::string_view> pieces;
  while (!key.empty()) {
    auto slash = key.find('/');
    auto piece = key.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    key.remove_prefix(slash + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  auto parsed = base::Uuid::parse(pieces[1]);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace velinto::conversation::column
