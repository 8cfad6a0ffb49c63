// A loopback fake of the maker's cloud service, its organisation gateways and the LLM
// gateway's account endpoint, for the app's account tests. Real HTTP on 127.0.0.1.
//
//   testing::FakeCloud cloud;
//   setenv("KESTRUM_CLOUD_ORIGIN", cloud.origin().c_str(), 1);
//   cloud.setOrganizations({{.id = "org-1", .slug = "Acme", .apiKey = "k1", .models = {"fast"}}});
//   ... the app opens a hand-off; a GET of its authorize URL approves it, as a user would.
//
// Routes (under /api/zantheric/): handoff (open, claim with a real S256 check), email,
// account, orgs (list, connect_tolvane), checkout, logout; /authorize?request=ID and
// /email-link?request=ID approve a hand-off; /gateway/<org>/v1/models lists an
// organisation gateway's models; /auth/install/account answers the gateway account.
// Every request is recorded. All members are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velinto::testing {

class FakeCloud {
 public:
  struct Organization {
    std::string id{};
    std::string name = "Org";
    std::string slug{};
    bool configured = true;
    bool hasMemberAccess = true;
    std::string apiKey{};             // the member's gateway key ("" makes connect incomplete)
    std::vector<std::string> models{};  // listed at /gateway/<id>/v1/models
    int connectStatus = 200;          // other than 200: connect_tolvane fails with it
    int modelsStatus = 200;
  };
  struct Recorded {
    std::string method, path, query, body;
    std::map<std::string, std::string> headers;  // lower-case names
  };

  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string origin() const;  // "http://127.0.0.1:PORT"

  // Hand-off: how long a new one lasts, an authorize URL to hand out instead of the
  // fake's own, approval by the test, and the tokens issued.
  void setHandoffLifetime(std::chrono::milliseconds lifetime);
  void setAuthorizeURL(std::optional<std::string> url);
  void approveAll();  // every open and future hand-off is approved at once
  std::string lastRequestId() const;
  int claimCount() const;
  std::vector<std::string> issuedTokens() const;
  // Makes a valid session token that the account routes accept.
  std::string issueToken();
  void revokeAll();

  // Account: the e-mail, and a status to answer instead (0: answer normally).
  void setAccountEmail(std::string email);
  void setAccountStatus(int status);
  void setOrganizations(std::vector<Organization> organizations);
  void setOrganizationsStatus(int status);
  void setCheckoutStatus(int status);
  void setCheckoutURL(std::optional<std::string> url);
  // Each answer of the matching leaf waits this long first (tests of late answers).
  void setDelay(const std::string& leaf, std::chrono::milliseconds delay);

  // The gateway account endpoint: the key it accepts and the document it answers with.
  void setGatewayAccount(std::string key, std::string documentJson, int status = 200);

  std::vector<Recorded> requests(const std::string& path) const;  // path without the query

 private:
  struct State;
  std::shared_ptr<State> state_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velinto::testing
