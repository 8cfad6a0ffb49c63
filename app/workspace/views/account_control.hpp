// AccountControl: the first control of the top bar's trailing cluster. Before the profile's
// agent setup is ready it is a sign-in button; afterwards a chip with the account's name and
// credits that opens a popup with the gateway account and its spend, the cloud credits with
// the wallet switch and purchases, error lines, and Settings, Report and Sign in. It shows
// what `setInputs` hands it and calls back; it talks to no server itself.
//
//   auto* account = new AccountControl({.refresh = [&] { host.refreshAccounts(profile); }}, bar);
//   account->setInputs(inputsFrom(host, profile, width));
#pragma once

#include "app/workspace/chrome/account_state.hpp"

#include <QWidget>

#include <functional>
#include <memory>

class QAbstractButton;
class QFrame;

namespace velinto::workspace::views {

struct AccountActions {
  std::function<void()> openSignIn{};
  std::function<void()> refresh{};                          // on every click of the chip
  std::function<void()> openSettings{};
  std::function<void(int amountCents)> startCheckout{};
  std::function<void(const std::string& scope)> switchWallet{};
};

class AccountControl : public QWidget {
 public:
  explicit AccountControl(AccountActions actions, QWidget* parent = nullptr);
  ~AccountControl() override;
  void setInputs(const chrome::AccountInputs& inputs);

  QAbstractButton* button() const;  // the sign-in button or the chip
  QFrame* popover() const;          // the open popup, or none
  void togglePopover();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velinto::workspace::views
