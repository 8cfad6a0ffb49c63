#include "app/workspace/chrome/account_state.hpp"

#include "app/workspace/chrome/chrome_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace velinto::workspace::chrome {

namespace {
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}
}  // namespace

AccountView accountView(const AccountInputs& in) {
  AccountView out;
  out.signInButton = !in.ecosystemReady;
  out.signInAccessibleName = in.profileName + ". " + kSignInHelp;
  if (!isCompact(in.width)) {
    if (in.gateway)
      out.chipName = in.gateway->name;
    else if (in.cloud)
      out.chipName = in.cloud->email;
    else if (in.connectedAccountName)
      out.chipName = *in.connectedAccountName;
    else
      out.chipName = in.profileName;
    if (in.cloud) out.chipCredits = format("%.0f cr", in.cloud->balanceCredits);
  }

  if (in.gateway) {
    out.header = AccountView::Header::gateway;
    if (in.gateway->role && !in.gateway->role->empty()) {
      std::string role = *in.gateway->role;
      std::transform(role.begin(), role.end(), role.begin(), [](unsigned char c) { return std::toupper(c); });
      out.roleBadge = role;
    }
    const auto& spend = in.gateway->spendUSD;
    const auto& budget = in.gateway->maxBudgetUSD;
    if (!spend) {
      out.spendText = "Usage unavailable";
    } else if (budget && *budget > 0) {
      out.spendText = format("$%.2f of $%.0f", *spend, *budget);
      out.meterFraction = std::clamp(*spend / *budget, 0.0, 1.0);
      out.meterOverBudget = *spend > *budget;
    } else {
      out.spendText = format("$%.2f spent \u00B7 limit unavailable", *spend);
    }
  } else if (!in.cloud) {
    out.header = AccountView::Header::signedOut;
    out.signedOutText = in.accountError.value_or("Sign in to sync personal credits and company gateways.");
  } else {
    out.header = AccountView::Header::none;
  }

  if (in.cloud) {
    const auto& c = *in.cloud;
    out.creditsTitle = c.orgName ? *c.orgName + " Credits" : std::string("Personal Credits");
    out.creditsText = format("%.2f cr", c.balanceCredits);
    out.accountLine = c.orgName ? *c.orgName + " \u00B7 " + c.email : c.email;
    if (in.profileCloudOrgId) {
      const bool onOrg = c.walletScope == "org:" + *in.profileCloudOrgId;
      out.walletSwitch = onOrg ? "Switch to Personal wallet" : "Switch to Organization wallet";
      out.walletScopeAfterSwitch = onOrg ? std::string("personal") : "org:" + *in.profileCloudOrgId;
    }
    if (c.purchasesEnabled && !c.paymentReview)
      out.purchases = {{1000, "+100 \u00B7 $10"}, {2500, "+250 \u00B7 $25"}, {5000, "+500 \u00B7 $50"}};
  }
  out.purchasesEnabled = !in.checkoutPending;
  return out;
}

}  // namespace velinto::workspace::chrome
