#include "app/workspace/modal_sheet_queue.hpp"

#include <algorithm>

namespace velinto::workspace {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool isStaleSignIn(const ActiveModalSheet& request, const settings::OrganizationProfile& profile) {
  const auto* signIn = std::get_if<ActiveModalSheet::SignIn>(&request.sheet);
  return signIn && !(signIn->profile == profile);
}

}  // namespace

std::string ActiveModalSheet::id() const {
  return std::visit(
      Overloaded{
          [](const SignIn& s) { return "signIn:" + s.profile.id.str_upper(); },
          [](const TolvaneConnect& s) { return "tolvaneConnect:" + s.request.id.str_upper(); },
          [](const BugReport& s) { return "bugReport:" + s.draft.str_upper(); },
          [](const ImportSessions& s) { return "importSessions:" + s.profile.id.str_upper(); },
          [](const NewConversation& s) {
            return "newConversation:" + s.profile.id.str_upper() + ":" + s.workspace.str_upper();
          },
          [](const Readiness&) { return std::string("readiness"); },
      },
      sheet);
}

void ModalSheetQueue::present(const ActiveModalSheet& request) {
  if (active == request) return;
  if (std::find(pending.begin(), pending.end(), request) != pending.end()) return;
  if (!active && !dismissing) {
    active = request;
  } else {
    pending.push_back(request);
  }
}

void ModalSheetQueue::dismiss() {
  if (!active) return;
  dismissing = true;
  active.reset();
}

void ModalSheetQueue::didDismiss() {
  dismissing = false;
  if (active || pending.empty()) return;
  active = pending.front();
  pending.erase(pending.begin());
}

void ModalSheetQueue::removeStaleSignIn(const settings::OrganizationProfile& profile) {
  std::erase_if(pending, [&](const ActiveModalSheet& r) { return isStaleSignIn(r, profile); });
  if (active && isStaleSignIn(*active, profile)) dismiss();
}

}  // namespace velinto::workspace
