#include "testing/fake-cloud/fake_cloud.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/json.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/http/server.hpp"

namespace velinto::testing {
namespace json = boost::json;
using base::http::Request;
using base::http::Response;

namespace {

// Unpadded base64url, written here apart from the app's own so the proof-key check of
// the claim is an outside check.
std::string base64url(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  std::string r;
  for (char c : out)
    if (c != '=') r.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  return r;
}

std::string s256(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return base64url(d, sizeof d);
}

std::string queryValue(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(pos, end - pos);
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
    pos = end + 1;
  }
  return "";
}

std::string bearerOf(const Request& r) {
  auto v = r.headers.get("authorization");
  if (!v || v->rfind("Bearer ", 0) != 0) return "";
  return std::string(v->substr(7));
}

Response error(int status, const std::string& message) {
  return Response::json(status, json::serialize(json::object{{"error", message}}));
}

}  // namespace

struct FakeCloud::State {
  mutable std::mutex mutex;
  struct Handoff {
    std::string challenge;
    std::int64_t expiresAtMs = 0;
    bool approved = false;
    bool claimed = false;
    std::string token;
  };
  std::map<std::string, Handoff> handoffs;
  std::string lastRequestId;
  std::chrono::milliseconds lifetime{600000};
  std::optional<std::string> authorizeURL;
  bool approveAll = false;
  int claims = 0;
  std::vector<std::string> tokens;  // valid ones
  std::vector<std::string> issued;
  std::string email = "ada@example.com";
  int accountStatus = 0;
  std::vector<Organization> organizations;
  int organizationsStatus = 0;
  int checkoutStatus = 0;
  std::optional<std::string> checkoutURL;
  int checkoutCount = 0;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::string gatewayKey;
  std::string gatewayDocument;
  int gatewayStatus = 200;
  std::vector<Recorded> log;
  std::string origin;

  std::string newToken() {
    unsigned char b[32];
    RAND_bytes(b, sizeof b);
    std::string t = base64url(b, sizeof b);
    tokens.push_back(t);
    issued.push_back(t);
    return t;
  }
  bool validToken(const std::string& t) const {
    for (const auto& v : tokens)
      if (base::http::constant_time_equals(v, t)) return true;
    return false;
  }
};

struct FakeCloud::Impl {
  base::http::Server server;
};

FakeCloud::FakeCloud() : state_(std::make_shared<State>()), impl_(std::make_unique<Impl>()) {
  auto state = state_;
  auto record = [state](const Request& r) {
    Recorded rec{r.method, r.path, r.query, r.body, {}};
    for (const auto& [name, value] : r.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rec.headers[lower] = value;
    }
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(state->mutex);
      state->log.push_back(std::move(rec));
      const std::string leaf = r.path.rfind("/api/zantheric/", 0) == 0 ? r.path.substr(15) : r.path;
      if (auto it = state->delays.find(leaf); it != state->delays.end()) delay = it->second;
    }
    if (delay.count()) std::this_thread::sleep_for(delay);
  };
  const auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  impl_->server.route("POST", "/api/zantheric/handoff", [state, record, nowMs](const Request& r) {
    record(r);
    if (!r.headers.get("x-kestrum-client") || *r.headers.get("x-kestrum-client") != "native")
      return error(400, "Unknown client.");
    boost::system::error_code ec;
    json::value body = json::parse(r.body, ec);
    if (ec || !body.is_object()) return error(400, "Bad request.");
    const json::object& o = body.get_object();
    const std::string action = o.contains("action") && o.at("action").is_string() ? std::string(o.at("action").get_string()) : "";
    std::lock_guard lock(state->mutex);
    if (action == "open") {
      const auto* challenge = o.if_contains("codeChallenge");
      if (!challenge || !challenge->is_string() || challenge->get_string().size() != 43)
        return error(400, "A code challenge is required.");
      unsigned char b[12];
      RAND_bytes(b, sizeof b);
      const std::string id = "ho_" + base64url(b, sizeof b);
      State::Handoff h;
      h.challenge = std::string(challenge->get_string());
      h.expiresAtMs = nowMs() + state->lifetime.count();
      h.approved = state->approveAll;
      state->handoffs[id] = h;
      state->lastRequestId = id;
      const std::string url = state->authorizeURL.value_or(state->origin + "/authorize?request=" + id);
      return Response::json(200, json::serialize(json::object{{"requestId", id},
                                                              {"authorizeUrl", url},
                                                              {"expiresAt", h.expiresAtMs},
                                                              {"clientName", "Velinto"}}));
    }
    if (action == "claim") {
      ++state->claims;
      const auto* id = o.if_contains("requestId");
      const auto* verifier = o.if_contains("codeVerifier");
      if (!id || !id->is_string() || !verifier || !verifier->is_string()) return error(400, "Bad claim.");
      auto it = state->handoffs.find(std::string(id->get_string()));
      if (it == state->handoffs.end()) return error(404, "Unknown sign-in request.");
      if (s256(std::string(verifier->get_string())) != it->second.challenge)
        return Response::json(400, R"({"error":{"code":"invalid_grant","message":"The sign-in proof did not match."}})");
      // A claim sent just before the expiry arrives after it: the service honours it for
      // a short grace.
      if (nowMs() > it->second.expiresAtMs + 10000) return error(410, "This sign-in request expired.");
      if (!it->second.approved) return Response::json(200, R"({"state":"pending"})");
      if (it->second.claimed) return error(409, "This sign-in request was already claimed.");
      it->second.claimed = true;
      it->second.token = state->newToken();
      return Response::json(200, json::serialize(json::object{{"state", "completed"}, {"sessionToken", it->second.token}}));
    }
    return error(400, "Unknown action.");
  });

  auto approve = [state, record](const Request& r) {
    record(r);
    std::lock_guard lock(state->mutex);
    auto it = state->handoffs.find(queryValue(r.query, "request"));
    if (it == state->handoffs.end()) return Response::text(404, "Unknown sign-in request.\n");
    it->second.approved = true;
    return Response::text(200, "Velinto is authorized. You can close this page.\n");
  };
  impl_->server.route("GET", "/authorize", approve);
  impl_->server.route("GET", "/email-link", approve);

  impl_->server.route("POST", "/api/zantheric/email", [state, record](const Request& r) {
    record(r);
    boost::system::error_code ec;
    json::value body = json::parse(r.body, ec);
    if (ec || !body.is_object() || !body.get_object().contains("email")) return error(400, "An e-mail is required.");
    return Response::json(200, R"({"sent":true})");
  });

  impl_->server.route("GET", "/api/zantheric/account", [state, record](const Request& r) {
    record(r);
    std::lock_guard lock(state->mutex);
    if (!state->validToken(bearerOf(r))) return error(401, "Your session has ended.");
    if (state->accountStatus) return error(state->accountStatus, "The account service is down.");
    std::string scope = "personal";
    if (auto h = r.headers.get("x-kestrum-wallet-scope")) scope = std::string(*h);
    json::object a{{"enabled", true},         {"id", "acct_1"},          {"email", state->email},
                   {"balanceMicros", 2500000}, {"creditsPerUSD", 10},     {"walletScope", scope},
                   {"purchasesEnabled", true}, {"spendingEnabled", true}, {"paymentReview", false}};
    return Response::json(200, json::serialize(a));
  });

  impl_->server.route("*", "/api/zantheric/orgs", [state, record](const Request& r) {
    record(r);
    std::unique_lock lock(state->mutex);
    if (!state->validToken(bearerOf(r))) return error(401, "Your session has ended.");
    if (r.method == "GET") {
      if (state->organizationsStatus) return error(state->organizationsStatus, "Organizations are unavailable.");
      json::array orgs;
      for (const auto& org : state->organizations)
        orgs.push_back(json::object{{"id", org.id},
                                    {"name", org.name},
                                    {"slug", org.slug},
                                    {"role", "member"},
                                    {"walletScope", "org:" + org.id},
                                    {"balanceMicros", 0},
                                    {"balanceCredits", 0.0},
                                    {"tolvane", json::object{{"configured", org.configured},
                                                             {"displayName", org.name + " Tolvane"},
                                                             {"gatewayUrl", state->origin + "/gateway/" + org.id},
                                                             {"host", "127.0.0.1"},
                                                             {"hasMemberAccess", org.hasMemberAccess}}}});
      return Response::json(200, json::serialize(json::object{{"organizations", orgs}, {"invitations", json::array{}}}));
    }
    boost::system::error_code ec;
    json::value body = json::parse(r.body, ec);
    if (ec || !body.is_object()) return error(400, "Bad request.");
    const auto* action = body.get_object().if_contains("action");
    const auto* orgId = body.get_object().if_contains("orgId");
    if (!action || *action != "connect_tolvane" || !orgId || !orgId->is_string()) return error(400, "Unknown action.");
    for (const auto& org : state->organizations) {
      if (org.id != orgId->get_string()) continue;
      if (org.connectStatus != 200) return error(org.connectStatus, "Company Tolvane is unavailable.");
      const std::string apiBase = state->origin + "/gateway/" + org.id + "/v1";
      return Response::json(200, json::serialize(json::object{{"orgId", org.id},
                                                              {"orgName", org.name},
                                                              {"orgSlug", org.slug},
                                                              {"gatewayUrl", state->origin + "/gateway/" + org.id},
                                                              {"apiBase", apiBase},
                                                              {"apiKey", org.apiKey}}));
    }
    return error(404, "No such organization.");
  });

  impl_->server.route("GET", "/gateway/*", [state, record](const Request& r) {
    record(r);
    std::lock_guard lock(state->mutex);
    for (const auto& org : state->organizations) {
      if (r.path != "/gateway/" + org.id + "/v1/models") continue;
      if (!base::http::has_bearer_token(r, org.apiKey)) return error(401, "Bad key.");
      if (org.modelsStatus != 200) return error(org.modelsStatus, "Models are unavailable.");
      json::array data;
      for (const auto& m : org.models) data.push_back(json::object{{"id", m}, {"object", "model"}});
      return Response::json(200, json::serialize(json::object{{"object", "list"}, {"data", data}}));
    }
    return error(404, "No such gateway.");
  });

  impl_->server.route("POST", "/api/zantheric/checkout", [state, record](const Request& r) {
    record(r);
    std::lock_guard lock(state->mutex);
    if (!state->validToken(bearerOf(r))) return error(401, "Your session has ended.");
    if (state->checkoutStatus) return error(state->checkoutStatus, "Checkout is unavailable right now.");
    const std::string url =
        state->checkoutURL.value_or("https://checkout.stripe.com/c/pay/cs_test_" + std::to_string(++state->checkoutCount));
    return Response::json(200, json::serialize(json::object{{"url", url}}));
  });

  impl_->server.route("POST", "/api/zantheric/logout", [state, record](const Request& r) {
    record(r);
    std::lock_guard lock(state->mutex);
    const std::string token = bearerOf(r);
    if (!state->validToken(token)) return error(401, "Your session has ended.");
    std::erase(state->tokens, token);
    return Response::json(200, "{}");
  });

  impl_->server.route("POST", "/auth/install/account", [state, record](const Request& r) {
    record(r);
    std::lock_guard lock(state->mutex);
    if (state->gatewayKey.empty() || !base::http::has_bearer_token(r, state->gatewayKey))
      return Response::json(401, R"({"error":{"message":"Unknown gateway key."}})");
    return Response::json(state->gatewayStatus, state->gatewayDocument);
  });

  auto port = impl_->server.start();
  if (!port) throw std::runtime_error("fake cloud: " + port.error().message);
  state_->origin = "http://127.0.0.1:" + std::to_string(*port);
}

FakeCloud::~FakeCloud() { impl_->server.stop(); }

std::string FakeCloud::origin() const { return state_->origin; }

void FakeCloud::setHandoffLifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(state_->mutex);
  state_->lifetime = lifetime;
}
void FakeCloud::setAuthorizeURL(std::optional<std::string> url) {
  std::lock_guard lock(state_->mutex);
  state_->authorizeURL = std::move(url);
}
void FakeCloud::approveAll() {
  std::lock_guard lock(state_->mutex);
  state_->approveAll = true;
  for (auto& [id, h] : state_->handoffs) h.approved = true;
}
std::string FakeCloud::lastRequestId() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastRequestId;
}
int FakeCloud::claimCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->claims;
}
std::vector<std::string> FakeCloud::issuedTokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued;
}
std::string FakeCloud::issueToken() {
  std::lock_guard lock(state_->mutex);
  return state_->newToken();
}
void FakeCloud::revokeAll() {
  std::lock_guard lock(state_->mutex);
  state_->tokens.clear();
}
void FakeCloud::setAccountEmail(std::string email) {
  std::lock_guard lock(state_->mutex);
  state_->email = std::move(email);
}
void FakeCloud::setAccountStatus(int status) {
  std::lock_guard lock(state_->mutex);
  state_->accountStatus = status;
}
void FakeCloud::setOrganizations(std::vector<Organization> organizations) {
  std::lock_guard lock(state_->mutex);
  state_->organizations = std::move(organizations);
}
void FakeCloud::setOrganizationsStatus(int status) {
  std::lock_guard lock(state_->mutex);
  state_->organizationsStatus = status;
}
void FakeCloud::setCheckoutStatus(int status) {
  std::lock_guard lock(state_->mutex);
  state_->checkoutStatus = status;
}
void FakeCloud::setCheckoutURL(std::optional<std::string> url) {
  std::lock_guard lock(state_->mutex);
  state_->checkoutURL = std::move(url);
}
void FakeCloud::setDelay(const std::string& leaf, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->delays[leaf] = delay;
}
void FakeCloud::setGatewayAccount(std::string key, std::string documentJson, int status) {
  std::lock_guard lock(state_->mutex);
  state_->gatewayKey = std::move(key);
  state_->gatewayDocument = std::move(documentJson);
  state_->gatewayStatus = status;
}
std::vector<FakeCloud::Recorded> FakeCloud::requests(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Recorded> out;
  for (const auto& r : state_->log)
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace velinto::testing
