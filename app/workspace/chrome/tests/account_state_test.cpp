// The account control's texts for the states a user meets: signed out, a gateway account
// with and without spend and budget, cloud credits of a person or an organisation, the
// wallet switch, purchases, and the chip by window width.
#include "app/workspace/chrome/account_state.hpp"

#include <gtest/gtest.h>

namespace velinto::workspace::chrome {
namespace {

TEST(AccountState, SignInButtonAndChipByWidth) {
  AccountInputs in{.profileName = "Personal"};
  auto view = accountView(in);
  EXPECT_TRUE(view.signInButton);
  EXPECT_EQ(view.signInAccessibleName, "Personal. Sign in or join a team");
  in.ecosystemReady = true;
  in.cloud = CloudAccount{.email = "ada@example.com", .walletScope = "personal", .balanceCredits = 1234.6};
  in.width = 760;
  view = accountView(in);
  EXPECT_FALSE(view.signInButton);
  EXPECT_FALSE(view.chipName);  // only the icon
  EXPECT_FALSE(view.chipCredits);
  in.width = 761;
  view = accountView(in);
  EXPECT_EQ(view.chipName, std::optional<std::string>("ada@example.com"));
  EXPECT_EQ(view.chipCredits, std::optional<std::string>("1235 cr"));
  in.gateway = GatewayAccount{.name = "Ada Lovelace"};
  EXPECT_EQ(accountView(in).chipName, std::optional<std::string>("Ada Lovelace"));
}

TEST(AccountState, GatewaySpend) {
  const struct {
    const char* name;
    std::optional<double> spend, budget;
    const char* text;
    std::optional<double> fraction;
    bool over;
  } kCases[] = {
      {"no spend", std::nullopt, 50, "Usage unavailable", std::nullopt, false},
      {"a quarter", 12.5, 50, "$12.50 of $50", 0.25, false},
      {"over budget", 60, 50, "$60.00 of $50", 1.0, true},
      {"budget 0", 12.5, 0, "$12.50 spent \u00B7 limit unavailable", std::nullopt, false},
      {"no budget", 12.5, std::nullopt, "$12.50 spent \u00B7 limit unavailable", std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto view = accountView({.gateway = GatewayAccount{.name = "n", .role = "admin", .spendUSD = c.spend,
                                                       .maxBudgetUSD = c.budget}});
    EXPECT_EQ(view.header, AccountView::Header::gateway);
    EXPECT_EQ(view.roleBadge, std::optional<std::string>("ADMIN"));
    EXPECT_EQ(view.spendText, c.text);
    EXPECT_EQ(view.meterFraction, c.fraction);
    EXPECT_EQ(view.meterOverBudget, c.over);
  }
}

TEST(AccountState, SignedOutCreditsWalletAndPurchases) {
  auto out = accountView({});
  EXPECT_EQ(out.header, AccountView::Header::signedOut);
  EXPECT_EQ(out.signedOutText, "Sign in to sync personal credits and company gateways.");
  EXPECT_EQ(accountView({.accountError = "The gateway did not answer."}).signedOutText, "The gateway did not answer.");

  AccountInputs in{.profileCloudOrgId = "acme-1",
                   .cloud = CloudAccount{.email = "ada@acme.test", .walletScope = "org:acme-1", .orgName = "Acme",
                                         .balanceCredits = 12.345, .purchasesEnabled = true}};
  auto view = accountView(in);
  EXPECT_EQ(view.header, AccountView::Header::none);
  EXPECT_EQ(view.creditsTitle, std::optional<std::string>("Acme Credits"));
  EXPECT_EQ(view.creditsText, "12.35 cr");
  EXPECT_EQ(view.accountLine, "Acme \u00B7 ada@acme.test");
  EXPECT_EQ(view.walletSwitch, std::optional<std::string>("Switch to Personal wallet"));
  EXPECT_EQ(view.walletScopeAfterSwitch, std::optional<std::string>("personal"));
  ASSERT_EQ(view.purchases.size(), 3u);
  EXPECT_EQ(view.purchases[1].amountCents, 2500);
  EXPECT_EQ(view.purchases[1].title, "+250 \u00B7 $25");
  in.checkoutPending = true;
  EXPECT_FALSE(accountView(in).purchasesEnabled);
  in.cloud->walletScope = "personal";
  EXPECT_EQ(accountView(in).walletSwitch, std::optional<std::string>("Switch to Organization wallet"));
  in.cloud->paymentReview = true;
  EXPECT_TRUE(accountView(in).purchases.empty());
  in.profileCloudOrgId.reset();
  in.cloud->orgName.reset();
  view = accountView(in);
  EXPECT_FALSE(view.walletSwitch);
  EXPECT_EQ(view.creditsTitle, std::optional<std::string>("Personal Credits"));
  EXPECT_EQ(view.accountLine, "ada@acme.test");
}

}  // namespace
}  // namespace velinto::workspace::chrome
