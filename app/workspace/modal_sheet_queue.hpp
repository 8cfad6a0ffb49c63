// The main window's one-at-a-time modal sheets: the first request shows at once, later ones
// wait in order, a request equal to one shown or waiting is dropped, and the next waits
// until the previous sheet has finished closing. A plain value the window keeps.
//
//   ModalSheetQueue sheets;
//   sheets.present(ActiveModalSheet::readiness());
//   sheets.dismiss();  ...  sheets.didDismiss();   // the host reports the close finished
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/settings/account_host.hpp"
#include "app/settings/gateway_connect.hpp"

namespace velinto::workspace {

struct ActiveModalSheet {
  struct SignIn {
    settings::OrganizationProfile profile;
    friend bool operator==(const SignIn&, const SignIn&) = default;
  };
  struct TolvaneConnect {
    settings::TolvaneConnectRequest request;
    settings::OrganizationProfile profile;
    friend bool operator==(const TolvaneConnect& a, const TolvaneConnect& b) {
      return a.request.id == b.request.id && a.request.origin == b.request.origin &&
             a.request.claim == b.request.claim && a.profile == b.profile;
    }
  };
  struct BugReport {
    base::Uuid draft;
    friend bool operator==(const BugReport&, const BugReport&) = default;
  };
  struct ImportSessions {
    settings::OrganizationProfile profile;
    friend bool operator==(const ImportSessions&, const ImportSessions&) = default;
  };
  struct NewConversation {
    settings::OrganizationProfile profile;
    base::Uuid workspace;
    std::filesystem::path folder;
    friend bool operator==(const NewConversation&, const NewConversation&) = default;
  };
  struct Readiness {
    friend bool operator==(const Readiness&, const Readiness&) = default;
  };

  std::variant<SignIn, TolvaneConnect, BugReport, ImportSessions, NewConversation, Readiness> sheet;

  static ActiveModalSheet readiness() { return {Readiness{}}; }
  // "signIn:<profile>", "newConversation:<profile>:<workspace>", "readiness", ...: the
  // identity of the presented sheet (the folder of a new conversation is not part of it).
  std::string id() const;
  friend bool operator==(const ActiveModalSheet&, const ActiveModalSheet&) = default;
};

struct ModalSheetQueue {
  std::optional<ActiveModalSheet> active;
  std::vector<ActiveModalSheet> pending;
  bool dismissing = false;

  void present(const ActiveModalSheet& request);
  void dismiss();
  void didDismiss();
  // Forgets waiting sign-ins of other profiles and closes a shown one.
  void removeStaleSignIn(const settings::OrganizationProfile& profile);
};

}  // namespace velinto::workspace
