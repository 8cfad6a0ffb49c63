// The cloud client against the loopback fake cloud (real HTTP) and against a scripted
// server that answers whatever a case needs.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <mutex>

#include "app/cloud/account_store.hpp"
#include "app/cloud/cloud_client.hpp"
#include "app/settings/keychain.hpp"
#include "base/http/client.hpp"
#include "base/http/server.hpp"
#include "base/tests/test_support.hpp"
#include "testing/fake-cloud/fake_cloud.hpp"

namespace velinto::cloud {
namespace {
namespace fs = std::filesystem;
using command::CommandFailure;

using base::testing::ScopedEnv;

// Answers every request with the status and body a case sets, and keeps the last request.
class ScriptedServer {
 public:
  ScriptedServer() {
    server_.route("*", "*", [this](const base::http::Request& r) {
      std::lock_guard lock(mutex_);
      last_ = r;
      ++count_;
      base::http::Response response{status_, {}, body_};
      response.headers.set("Content-Type", "application/json");
      if (!location_.empty()) response.headers.set("Location", location_);
      return response;
    });
    origin_ = "http://127.0.0.1:" + std::to_string(*server_.start());
  }
  void answer(int status, std::string body, std::string location = "") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    location_ = std::move(location);
  }
  base::http::Request last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  const std::string& origin() const { return origin_; }

 private:
  base::http::Server server_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string location_;
  base::http::Request last_;
  int count_ = 0;
  std::string origin_;
};

// A member of a JSON object text as text; "(absent)" when missing.
std::string field(const std::string& body, const char* key) {
  auto value = boost::json::parse(body);
  const auto* v = value.as_object().if_contains(key);
  if (!v) return "(absent)";
  return v->is_string() ? std::string(v->get_string()) : boost::json::serialize(*v);
}

std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(CloudOrigin, EnvironmentOverrideIsCleanedOrRefused) {
  const std::string builtIn = kBuiltInCloudOrigin;
  const struct {
    std::optional<std::string> env;
    std::string expected;
  } cases[] = {
      {std::nullopt, builtIn},
      {"  https://cloud.example.com/ \n", "https://cloud.example.com"},
      {"HTTPS://Cloud.Example.com", "HTTPS://Cloud.Example.com"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost:9", "http://localhost:9"},
      {"ftp://cloud.example.com", builtIn},
      {"not a url", builtIn},
      {"", builtIn},
      {" \t\n", builtIn},
      // The session token goes to this origin: never in plain text off the machine.
      {"http://cloud.example.com", builtIn},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KESTRUM_CLOUD_ORIGIN", c.env);
    EXPECT_EQ(KestrumCloudClient::origin(), c.expected) << c.env.value_or("(unset)");
  }
}

TEST(CloudBrowserURL, OnlyPagesOfThePinnedOriginPass) {
  const std::string origin = "https://cloud.example.com";
  const struct {
    std::string url;
    std::string pinned;
    bool accepted;
  } cases[] = {
      {"https://cloud.example.com/authorize?x=1", origin, true},
      {"https://CLOUD.example.com/a", origin, true},
      {"https://cloud.example.com/a b", origin, false},
      {"https://cloud.example.com/a\tb", origin, false},
      {"https://cloud.example.com/\xc3\xa9", origin, false},
      {"https://cloud.example.com\\@evil.example/", origin, false},
      {"https://user@cloud.example.com/", origin, false},
      {"https://cloud.example.com:443/", origin, false},
      {"https://evil.example/", origin, false},
      {"https://cloud.example.com.evil.example/", origin, false},
      {"http://cloud.example.com/", origin, false},
      {"http://cloud.example.com/", "http://cloud.example.com", false},
      {"http://127.0.0.1:4000/authorize", "http://127.0.0.1:4000", true},
      {"http://127.0.0.1:4001/authorize", "http://127.0.0.1:4000", false},
      {"http://localhost/authorize", "http://localhost", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KestrumCloudClient::browserURL(c.url, c.pinned).has_value(), c.accepted) << c.url << " on " << c.pinned;
}

TEST(CloudServiceError, MessageAndCodeComeFromTheBody) {
  const struct {
    std::optional<std::string> body;
    std::optional<std::string> code;
    std::string message;
  } cases[] = {
      {R"({"error":{"code":"quota","message":"  Out of credits.\n"}})", "quota", "Out of credits."},
      {R"({"code":"top","error":{"code":"nested","message":"m"}})", "top", "m"},
      {R"({"error":"  Plain text wins.  ","message":"ignored"})", std::nullopt, "Plain text wins."},
      {R"({"error":"   "})", std::nullopt, "Cloud service returned HTTP 503."},
      {"", std::nullopt, "Cloud service returned HTTP 503."},
      {"<html>down</html>", std::nullopt, "Cloud service returned HTTP 503."},
      {std::nullopt, std::nullopt, "Cloud service returned HTTP 503."},
      {R"({"error":{"code":"not_kestrum_member","message":"no"}})", "not_kestrum_member",
       "This account is not a member of the Kestrum organization, so a Kestrum admin has to invite your email on "
       "cloud.kestrum.com."},
  };
  for (const auto& c : cases) {
    KestrumServiceError e(503, c.body, "Cloud service");
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(e.code, c.code) << c.body.value_or("(none)");
    EXPECT_EQ(e.message(), c.message) << c.body.value_or("(none)");
  }
}

std::string s256(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return base64url(std::string(reinterpret_cast<char*>(d), sizeof d));
}

class CloudClientFake : public ::testing::Test {
 protected:
  testing::FakeCloud cloud_;
  ScopedEnv origin_{"KESTRUM_CLOUD_ORIGIN", cloud_.origin()};
  KestrumCloudClient& client_ = KestrumCloudClient::shared();
};

TEST_F(CloudClientFake, HandoffIsClaimedAfterTheBrowserApprovesIt) {
  KestrumCloudHandoff handoff = client_.openHandoff();
  EXPECT_EQ(handoff.clientName, "Velinto");
  EXPECT_EQ(handoff.authorizeURL, cloud_.origin() + "/authorize?request=" + handoff.requestId);
  EXPECT_GT(handoff.expiresAt, std::chrono::system_clock::now());
  const auto open = cloud_.requests("/api/zantheric/handoff").at(0);
  EXPECT_EQ(open.headers.at("x-kestrum-client"), "native");
  EXPECT_EQ(open.headers.count("authorization"), 0u);
  EXPECT_NE(open.body.find(s256(handoff.codeVerifier)), std::string::npos) << "the challenge is the S256 of the verifier";
  EXPECT_EQ(open.body.find(handoff.codeVerifier), std::string::npos) << "the verifier stays here until the claim";

  EXPECT_EQ(client_.claimHandoff(handoff.requestId, handoff.codeVerifier), std::nullopt);
  base::http::Client browser("127.0.0.1", static_cast<std::uint16_t>(std::stoi(cloud_.origin().substr(17))));
  ASSERT_EQ(browser.get("/authorize?request=" + handoff.requestId)->status, 200);

  auto token = client_.claimHandoff(handoff.requestId, handoff.codeVerifier);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, cloud_.issuedTokens().at(0));
  // A claim with another verifier is the service's refusal, with its own sentence.
  try {
    client_.claimHandoff(handoff.requestId, std::string(43, 'A'));
    FAIL() << "a wrong verifier was accepted";
  } catch (const KestrumServiceError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.code, std::optional<std::string>("invalid_grant"));
    EXPECT_EQ(e.message(), "The sign-in proof did not match.");
  }
}

TEST_F(CloudClientFake, EmailLinkSendsTheTrimmedAddressAndTheHandoff) {
  client_.sendEmailLink("  ada@example.com\n", std::string("ho_1"));
  client_.sendEmailLink("ada@example.com", std::string(""));
  const auto sent = cloud_.requests("/api/zantheric/email");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(field(sent[0].body, "email"), "ada@example.com");
  EXPECT_EQ(field(sent[0].body, "handoffId"), "ho_1");
  EXPECT_EQ(field(sent[1].body, "handoffId"), "(absent)");
}

TEST_F(CloudClientFake, AccountCarriesTheWalletScopeOnlyForOrganisations) {
  const std::string token = cloud_.issueToken();
  KestrumCloudAccountSnapshot personal = client_.account(token, "personal", std::nullopt);
  EXPECT_EQ(personal.email, "ada@example.com");
  EXPECT_EQ(personal.walletScope, "personal");
  EXPECT_EQ(personal.balanceMicros, 2500000);
  EXPECT_DOUBLE_EQ(personal.balanceCredits, 25.0);
  EXPECT_TRUE(personal.purchasesEnabled);
  KestrumCloudAccountSnapshot org = client_.account(token, "org:o1", std::string("cs_1"));
  EXPECT_EQ(org.walletScope, "org:o1");
  const auto sent = cloud_.requests("/api/zantheric/account");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].headers.count("x-kestrum-wallet-scope"), 0u);
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer " + token);
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[1].headers.at("x-kestrum-wallet-scope"), "org:o1");
  EXPECT_EQ(sent[1].query, "checkout=cs_1");

  cloud_.revokeAll();
  try {
    client_.account(token, "personal", std::nullopt);
    FAIL() << "a revoked token was accepted";
  } catch (const KestrumServiceError& e) {
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.message(), "Your session has ended.");
  }
}

TEST_F(CloudClientFake, OrganisationGatewayConnectsAndListsItsModels) {
  const std::string token = cloud_.issueToken();
  cloud_.setOrganizations({{.id = "o1", .name = "Acme", .slug = "acme", .apiKey = "gw-key", .models = {"a", "b"}},
                           {.id = "o2", .name = "Bare", .slug = "bare", .apiKey = "", .models = {}}});
  KestrumCloudOrganizationList list = client_.listOrganizationsAndInvitations(token);
  ASSERT_EQ(list.organizations.size(), 2u);
  ASSERT_TRUE(list.organizations[0].tolvane);
  EXPECT_TRUE(list.organizations[0].tolvane->hasMemberAccess);
  EXPECT_EQ(list.organizations[0].memberCount, 1);

  KestrumOrgTolvaneCredentials c = client_.connectOrganizationTolvane(token, "o1");
  EXPECT_EQ(c.displayName, "Acme Tolvane");
  EXPECT_EQ(c.apiKey, "gw-key");
  EXPECT_EQ(client_.probeOpenAICompatibleModels(c.apiBase + "/", c.apiKey), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(messageOf([&] { client_.probeOpenAICompatibleModels(c.apiBase, "wrong"); }),
            "Gateway rejected that API key (HTTP 401).");
  EXPECT_EQ(messageOf([&] { client_.connectOrganizationTolvane(token, "o2"); }), "Company Tolvane response was incomplete.");
  const auto connect = cloud_.requests("/api/zantheric/orgs").back();
  EXPECT_EQ(field(connect.body, "action"), "connect_tolvane");
  EXPECT_EQ(connect.headers.count("x-kestrum-wallet-scope"), 0u);
}

TEST_F(CloudClientFake, CheckoutSendsOnlyTheThreePacksAndVerifiesThePage) {
  const std::string token = cloud_.issueToken();
  for (int amount : {999, 0, 10000})
    EXPECT_EQ(messageOf([&] { client_.startCheckout(token, "personal", amount, "r"); }),
              "Choose a supported credit pack ($10, $25, or $50).");
  EXPECT_TRUE(cloud_.requests("/api/zantheric/checkout").empty()) << "a refused amount is never sent";

  EXPECT_EQ(client_.startCheckout(token, "org:o1", 2500, "req-1"), "https://checkout.stripe.com/c/pay/cs_test_1");
  const auto sent = cloud_.requests("/api/zantheric/checkout").at(0);
  EXPECT_EQ(field(sent.body, "amountCents"), "2500");
  EXPECT_EQ(field(sent.body, "requestId"), "req-1");
  EXPECT_EQ(field(sent.body, "surface"), "cloud");
  EXPECT_EQ(sent.headers.at("x-kestrum-wallet-scope"), "org:o1");

  for (const char* page : {"HTTPS://checkout.stripe.com/x", "https://CHECKOUT.stripe.com/x",
                           "https://checkout.stripe.com.evil.example/x", "https://pay.checkout.stripe.com/x",
                           "http://checkout.stripe.com/x", "javascript:alert(1)"}) {
    cloud_.setCheckoutURL(std::string(page));
    EXPECT_EQ(messageOf([&] { client_.startCheckout(token, "personal", 1000, "r"); }),
              "Cloud checkout did not return a verified Stripe URL.")
        << page;
  }
  client_.signOut(token);
  EXPECT_EQ(messageOf([&] { client_.signOut(token); }), "Your session has ended.");
}

class CloudClientScripted : public ::testing::Test {
 protected:
  ScriptedServer server_;
  ScopedEnv origin_{"KESTRUM_CLOUD_ORIGIN", server_.origin()};
  KestrumCloudClient& client_ = KestrumCloudClient::shared();
};

TEST_F(CloudClientScripted, HandoffAnswersThatAreNotWholeAreRefused) {
  const std::string self = server_.origin() + "/authorize";
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"authorizeUrl":")" + self + R"(","expiresAt":1})", "Cloud handoff response was incomplete."},
      {R"({"requestId":"","authorizeUrl":")" + self + R"(","expiresAt":1})", "Cloud handoff response was incomplete."},
      {R"({"requestId":"r","authorizeUrl":")" + self + R"(","expiresAt":"1"})", "Cloud handoff response was incomplete."},
      {R"({"requestId":"r","expiresAt":1})", "Cloud handoff response was incomplete."},
      {R"({"requestId":"r","authorizeUrl":"https://evil.example/","expiresAt":1})",
       "Cloud sign-in did not return a verified cloud.kestrum.com address."},
      {R"({"requestId":"r","authorizeUrl":"http://user@127.0.0.1/","expiresAt":1})",
       "Cloud sign-in did not return a verified cloud.kestrum.com address."},
      {R"([1,2])", "Cloud service returned unreadable JSON."},
      {"not json", "Cloud service returned unreadable JSON."},
  };
  for (const auto& c : cases) {
    server_.answer(200, c.body);
    EXPECT_EQ(messageOf([&] { client_.openHandoff(); }), c.message) << c.body;
  }
  server_.answer(200, R"({"requestId":"r","authorizeUrl":")" + self + R"(","expiresAt":999.5,"clientName":7})");
  KestrumCloudHandoff h = client_.openHandoff();
  EXPECT_EQ(h.clientName, "Velinto");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(h.expiresAt.time_since_epoch()).count(), 999500);
  // A redirect is the answer, not a place to go.
  server_.answer(302, "", "https://evil.example/");
  try {
    client_.openHandoff();
    FAIL();
  } catch (const KestrumServiceError& e) {
    EXPECT_EQ(e.status, 302);
    EXPECT_EQ(e.message(), "Cloud service returned HTTP 302.");
  }
  server_.answer(201, R"({"requestId":"r","authorizeUrl":")" + self + R"(","expiresAt":1})");
  EXPECT_NO_THROW(client_.openHandoff());
}

TEST_F(CloudClientScripted, ClaimIsPendingOnlyWhenItSaysSoExactly) {
  const std::string valid(43, 'x');
  const struct {
    std::string body;
    std::optional<std::string> token;
    bool fails;
  } cases[] = {
      {R"({"state":"pending"})", std::nullopt, false},
      {R"({"state":"completed","sessionToken":")" + valid + R"("})", valid, false},
      {R"({"state":"PENDING"})", std::nullopt, true},
      {R"({"state":"complete","sessionToken":")" + valid + R"("})", std::nullopt, true},
      {R"({"state":"completed","sessionToken":")" + std::string(42, 'x') + R"("})", std::nullopt, true},
      {R"({"state":"completed","sessionToken":")" + std::string(42, 'x') + R"(+"})", std::nullopt, true},
      {R"({"state":"completed"})", std::nullopt, true},
      {R"({})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    server_.answer(200, c.body);
    if (c.fails) {
      EXPECT_EQ(messageOf([&] { client_.claimHandoff("r", "v"); }), "Cloud sign-in claim returned an invalid token.")
          << c.body;
    } else {
      EXPECT_EQ(client_.claimHandoff("r", "v"), c.token) << c.body;
    }
  }
}

TEST_F(CloudClientScripted, AccountAnswersAreReadByTheirRules) {
  server_.answer(200, R"({"enabled":true,"id":"a","email":"e@x","balanceMicros":500,"orgId":42})");
  KestrumCloudAccountSnapshot s = client_.account("t", "org:o9", std::string(""));
  EXPECT_DOUBLE_EQ(s.balanceCredits, 0.005);
  EXPECT_EQ(s.creditsPerUSD, 10);
  EXPECT_EQ(s.walletScope, "org:o9");
  EXPECT_EQ(s.orgId, std::nullopt);
  EXPECT_EQ(server_.last().query, "") << "an empty checkout id adds no query item";
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"enabled":false,"id":"a","email":"e","balanceMicros":1})", "Cloud accounts are not enabled on the server."},
      {R"({"id":"a","email":"e","balanceMicros":1})", "Cloud accounts are not enabled on the server."},
      {R"({"enabled":true,"id":"a","email":"","balanceMicros":1})", "Cloud account response is incomplete."},
      {R"({"enabled":true,"id":"a","email":"e","balanceMicros":"1"})", "Cloud account response is incomplete."},
      {R"({"enabled":true,"email":"e","balanceMicros":1})", "Cloud account response is incomplete."},
  };
  for (const auto& c : cases) {
    server_.answer(200, c.body);
    EXPECT_EQ(messageOf([&] { client_.account("t", "personal", std::nullopt); }), c.message) << c.body;
  }
}

TEST_F(CloudClientScripted, OrganisationListNamesThePlaceThatDoesNotFit) {
  const std::string org = R"({"id":"o","name":"n","slug":"s","role":"member","walletScope":"org:o","balanceMicros":1,"balanceCredits":0.5)";
  const std::string prefix = "The organization list from cloud.kestrum.com ";
  const struct {
    std::string organizations;
    std::string message;
  } cases[] = {
      {R"({"a":1})", prefix + "had no organizations field."},
      {R"([1])", prefix + "had no organizations field."},
      {R"("x")", prefix + "had no organizations field."},
      {"[" + org + "}," + org + "}," + org + R"(,"walletScope":null}])",
       prefix + "could not be read at organizations[2].walletScope."},
      {R"([{"id":"o","name":"n","role":"r","walletScope":"w","balanceMicros":1,"balanceCredits":1}])",
       prefix + "could not be read at organizations[0].slug."},
      {"[" + org + R"(,"members":[{"accountId":"a","email":"e","role":"r","joinedAt":"soon"}]}])",
       prefix + "could not be read at organizations[0].members[0].joinedAt."},
  };
  for (const auto& c : cases) {
    server_.answer(200, R"({"organizations":)" + c.organizations + "}");
    EXPECT_EQ(messageOf([&] { client_.listOrganizationsAndInvitations("t"); }), c.message) << c.organizations;
  }
  // Optional members default; unreadable invitations are dropped, the rest kept in order.
  server_.answer(200, R"({"organizations":[)" + org + R"(,"memberCount":null,"members":null}],"invitations":[
      {"id":"i1","orgId":"o","orgName":"n","role":"member","invitedBy":"b","expiresAt":5,"createdAt":null},
      {"id":"i2","orgId":"o","orgName":"n","role":"member","invitedBy":"b"},
      {"id":"i3","orgId":"o","orgName":"n","role":"member","invitedBy":"b","expiresAt":6,"gatewayHost":"g"},
      {"id":"i4","orgId":"o","orgName":"n","role":"member","invitedBy":"b","expiresAt":6,"gatewayHost":7}]})");
  KestrumCloudOrganizationList list = client_.listOrganizationsAndInvitations("t");
  ASSERT_EQ(list.organizations.size(), 1u);
  EXPECT_EQ(list.organizations[0].memberCount, 1);
  EXPECT_FALSE(list.organizations[0].tolvane);
  ASSERT_EQ(list.invitations.size(), 2u);
  EXPECT_EQ(list.invitations[0].id, "i1");
  EXPECT_EQ(list.invitations[0].createdAt, std::nullopt);
  EXPECT_EQ(list.invitations[1].gatewayHost, std::optional<std::string>("g"));
}

TEST_F(CloudClientScripted, ProbeNormalisesTheBaseAndReadsEachIdOnce) {
  const struct {
    std::string base;
    std::string path;
  } paths[] = {
      {server_.origin() + "/v1/", "/v1/models"},
      {server_.origin() + "/gw", "/gw/v1/models"},
      {server_.origin() + "/v1beta", "/v1beta/v1/models"},
  };
  server_.answer(200, R"({"data":[{"id":"a"},{"id":"b"},{"id":"a"},{"id":""},{"name":"x"}]})");
  for (const auto& p : paths) {
    EXPECT_EQ(client_.probeOpenAICompatibleModels(p.base, "k"), (std::vector<std::string>{"a", "b"})) << p.base;
    EXPECT_EQ(server_.last().path, p.path);
    EXPECT_EQ(*server_.last().headers.get("authorization"), "Bearer k");
  }
  for (const char* body : {"not json", "[1]", R"({"data":{}})"}) {
    server_.answer(200, body);
    EXPECT_TRUE(client_.probeOpenAICompatibleModels(server_.origin(), "k").empty()) << body;
  }
  const struct {
    int status;
    std::string message;
  } statuses[] = {{403, "Gateway rejected that API key (HTTP 403)."},
                  {404, "Gateway returned HTTP 404 at /models."},
                  {302, "Gateway returned HTTP 302 at /models."}};
  for (const auto& s : statuses) {
    server_.answer(s.status, "{}");
    EXPECT_EQ(messageOf([&] { client_.probeOpenAICompatibleModels(server_.origin(), "k"); }), s.message);
  }
}

TEST(CloudWalletScope, FileThenDefaultOrganisationThenPersonal) {
  base::testing::ScopedTempDir dir("wallet");
  const std::string agent = dir.path().string();
  EXPECT_EQ(KestrumCloudClient::activeWalletScope(agent, std::nullopt), "personal");
  EXPECT_EQ(KestrumCloudClient::activeWalletScope(agent, std::string("")), "personal");
  EXPECT_EQ(KestrumCloudClient::activeWalletScope(agent, std::string("o7")), "org:o7");
  fs::create_directories(dir.path() / "state");
  base::testing::write_file(dir.path() / "state/wallet-scope.txt", "org:o2\n");
  EXPECT_EQ(KestrumCloudClient::activeWalletScope(agent, std::string("o7")), "org:o2");
  base::testing::write_file(dir.path() / "state/wallet-scope.txt", "team:o2");
  EXPECT_EQ(KestrumCloudClient::activeWalletScope(agent, std::string("o7")), "org:o7");
}

}  // namespace
}  // namespace velinto::cloud
