// The top bar's account control, apart from drawing: the sign-in button or the account
// chip (name and credits by width), and the popover's texts: the gateway account and its
// spend with the meter's fill, the cloud credits with the wallet switch and the purchase
// buttons, error lines. Inputs are plain values the window copies from the cloud account
// role, so this stays free of the cloud client.
//
//   auto view = accountView(inputs);
//   chip->setText(view.chipName); meter->setFraction(view.meterFraction.value_or(0));
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velinto::workspace::chrome {

struct GatewayAccount {
  std::string name{};
  std::optional<std::string> email{}, role{};
  std::optional<double> spendUSD{}, maxBudgetUSD{};
};

struct CloudAccount {
  std::string email{};
  std::string walletScope{};  // "personal" or "org:<id>"
  std::optional<std::string> orgName{};
  double balanceCredits = 0;
  bool purchasesEnabled = false;
  bool paymentReview = false;
};

struct AccountInputs {
  double width = 1200;
  bool ecosystemReady = false;
  std::string profileName{};
  std::optional<std::string> profileCloudOrgId{};
  std::optional<GatewayAccount> gateway{};
  std::optional<CloudAccount> cloud{};
  std::optional<std::string> connectedAccountName{};
  std::optional<std::string> accountError{};
  std::optional<std::string> cloudError{};
  bool checkoutPending = false;
};

struct CheckoutOffer {
  int amountCents = 0;
  std::string title;  // "+100 · $10"
};

struct AccountView {
  // The control: the sign-in button, or the chip.
  bool signInButton = true;
  std::string signInAccessibleName;        // "<profile>. Sign in or join a team"
  std::optional<std::string> chipName;     // shown above 760 points
  std::optional<std::string> chipCredits;  // "%.0f cr", above 760 with a cloud account
  // The popover.
  enum class Header { gateway, signedOut, none } header = Header::signedOut;
  std::string signedOutText;               // the explanation, or the account error
  std::optional<std::string> roleBadge;    // upper case
  std::string spendText;                   // "$12.50 of $50", "... spent · limit unavailable", "Usage unavailable"
  std::optional<double> meterFraction;     // 0..1, only with a budget above 0
  bool meterOverBudget = false;
  std::optional<std::string> creditsTitle; // "Personal Credits" / "<org> Credits"
  std::string creditsText;                 // "%.2f cr"
  std::string accountLine;                 // "<org> · <email>" or "<email>"
  std::optional<std::string> walletSwitch; // "Switch to Personal wallet" / "Switch to Organization wallet"
  std::optional<std::string> walletScopeAfterSwitch;
  std::vector<CheckoutOffer> purchases;    // empty when purchases are off or under review
  bool purchasesEnabled = false;           // false while a checkout opens
};

inline constexpr const char* kAccountHelp = "Account, credits and spend";
inline constexpr const char* kSignInHelp = "Sign in or join a team";

AccountView accountView(const AccountInputs& in);

}  // namespace velinto::workspace::chrome
