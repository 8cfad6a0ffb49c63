#include "app/cloud/cloud_client.hpp"

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "app/cloud/account_store.hpp"
#include "app/cloud/http_exchange.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"
#include "base/atomic_file.hpp"

namespace velinto::cloud {
namespace json = boost::json;
namespace urls = boost::urls;
using command::CommandFailure;
using settings::lower;
using settings::trimmed;

namespace {

constexpr long kCloudTimeoutSeconds = 60;
constexpr long kProbeTimeoutSeconds = 15;
const std::set<int> kAccepted = {200, 201, 202};

bool isLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

std::string stripSlashes(std::string text) {
  while (!text.empty() && text.front() == '/') text.erase(text.begin());
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<json::object> parseObject(const std::string& text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

const json::string* stringAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

std::optional<std::string> optionalString(const json::object& o, std::string_view key) {
  if (const auto* s = stringAt(o, key)) return std::string(*s);
  return std::nullopt;
}

std::optional<double> numberAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return std::nullopt;
}

// origin + "/api/zantheric/" + leaf, with an optional query item.
std::string endpoint(const std::string& leaf, const std::optional<std::pair<std::string, std::string>>& query = {}) {
  const std::string text = KestrumCloudClient::origin() + "/api/zantheric/" + leaf;
  auto parsed = urls::parse_uri(text);
  if (!parsed || parsed->encoded_host().empty()) throw CommandFailure("Invalid Cloud endpoint URL.");
  urls::url url(*parsed);
  if (query) url.params().append({query->first, query->second});
  return std::string(url.buffer());
}

// Sends a cloud request and returns the answer's JSON object (statuses 200, 201, 202).
json::object sendJSON(const std::string& method, const std::string& url, std::vector<std::string> headers,
                      const std::optional<json::object>& body) {
  std::optional<std::string> text;
  if (body) {
    text = json::serialize(*body);
    headers.push_back("Content-Type: application/json");
  }
  HttpAnswer answer = exchange(method, url, headers, text, kCloudTimeoutSeconds);
  std::optional<json::object> object = parseObject(answer.body);
  if (kAccepted.count(static_cast<int>(answer.status))) {
    if (!object) throw CommandFailure("Cloud service returned unreadable JSON.");
    return std::move(*object);
  }
  throw KestrumServiceError(static_cast<int>(answer.status), answer.body, "Cloud service");
}

std::vector<std::string> bearer(const std::string& token) { return {"Authorization: Bearer " + token}; }

void addWalletScope(std::vector<std::string>& headers, const std::string& scope) {
  if (!scope.empty() && scope != "personal") headers.push_back("X-Kestrum-Wallet-Scope: " + scope);
}

const std::vector<std::string> kNativeClient = {"X-Kestrum-Client: native"};

}  // namespace

// ---- Service error ---------------------------------------------------------------------

namespace {

std::pair<std::optional<std::string>, std::string> parseServiceError(int status,
                                                                            const std::optional<std::string>& body,
                                                                            const std::string& service) {
  std::optional<json::object> object = body ? parseObject(*body) : std::nullopt;
  std::optional<std::string> code;
  std::optional<std::string> candidate;
  if (object) {
    const json::value* error = object->if_contains("error");
    if (const auto* c = stringAt(*object, "code")) code = std::string(*c);
    else if (error && error->is_object())
      if (const auto* nested = stringAt(error->get_object(), "code")) code = std::string(*nested);
    if (error && error->is_string()) candidate = trimmed(error->get_string());
    else if (error && error->is_object())
      if (const auto* m = stringAt(error->get_object(), "message")) candidate = trimmed(*m);
  }
  std::string message;
  if (code == std::optional<std::string>("not_kestrum_member"))
    message = "This account is not a member of the Kestrum organization, so a Kestrum admin has to invite your email on " +
              std::string(kCloudServiceDomain) + ".";
  else if (candidate && !candidate->empty())
    message = *candidate;
  else
    message = service + " returned HTTP " + std::to_string(status) + ".";
  return {code, message};
}

}  // namespace

KestrumServiceError::KestrumServiceError(int status, Described described)
    : CommandFailure(described.message), status(status), code(std::move(described.code)) {}

KestrumServiceError::KestrumServiceError(int status, const std::optional<std::string>& body, const std::string& service)
    : KestrumServiceError(status, [&] {
        auto [code, message] = parseServiceError(status, body, service);
        return Described{std::move(code), std::move(message)};
      }()) {}

// ---- Static members --------------------------------------------------------------------

KestrumCloudClient& KestrumCloudClient::shared() {
  static KestrumCloudClient client;
  return client;
}

std::string KestrumCloudClient::origin() {
  const char* env = std::getenv("KESTRUM_CLOUD_ORIGIN");
  if (!env) return kBuiltInCloudOrigin;
  const std::string text = trimmed(env);
  if (text.empty()) return kBuiltInCloudOrigin;
  auto url = urls::parse_absolute_uri(text);
  if (!url) return kBuiltInCloudOrigin;
  const std::string scheme = lower(std::string(url->scheme()));
  // The session token travels to this origin: plain http only where it never leaves the
  // machine.
  if (scheme != "https" && !(scheme == "http" && isLoopbackHost(lower(std::string(url->encoded_host())))))
    return kBuiltInCloudOrigin;
  return stripSlashes(text);
}

std::optional<std::string> KestrumCloudClient::browserURL(const std::string& text, const std::string& pinnedOrigin) {
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7e || c == '\\') return std::nullopt;
  auto candidate = urls::parse_uri(text);
  if (!candidate) return std::nullopt;
  if (candidate->has_userinfo()) return std::nullopt;
  const std::string scheme = lower(std::string(candidate->scheme()));
  const std::string host = lower(std::string(candidate->encoded_host()));
  if (scheme.empty() || host.empty()) return std::nullopt;
  auto pinned = urls::parse_uri(pinnedOrigin);
  if (!pinned) return std::nullopt;
  const std::string pinnedScheme = lower(std::string(pinned->scheme()));
  const std::string pinnedHost = lower(std::string(pinned->encoded_host()));
  if (pinnedScheme.empty() || pinnedHost.empty() || pinnedScheme != scheme || pinnedHost != host) return std::nullopt;
  if (candidate->has_port() != pinned->has_port()) return std::nullopt;
  if (candidate->has_port() && candidate->port() != pinned->port()) return std::nullopt;
  if (scheme == "https") return text;
  if (scheme == "http" && isLoopbackHost(host)) return text;
  return std::nullopt;
}

std::string KestrumCloudClient::activeWalletScope(const std::optional<std::string>& agentDir,
                                                  const std::optional<std::string>& defaultOrgId) {
  try {
    const auto file = settings::VelintoKeychain::canonicalAgentDir(agentDir) / "state" / "wallet-scope.txt";
    if (auto data = base::read_private_file(file, 4096)) {
      const std::string scope = trimmed(*data);
      if (scope == "personal" || scope.rfind("org:", 0) == 0) return scope;
    }
  } catch (...) {
  }
  if (defaultOrgId && !defaultOrgId->empty()) return "org:" + *defaultOrgId;
  return "personal";
}

// ---- Sign-in hand-off ------------------------------------------------------------------

KestrumCloudHandoff KestrumCloudClient::openHandoff() const {
  auto pair = KestrumPKCEPair::make();
  if (!pair) throw CommandFailure("Could not generate a secure sign-in challenge.");
  json::object answer = sendJSON("POST", endpoint("handoff"), kNativeClient,
                                 json::object{{"action", "open"}, {"client", "velinto"}, {"codeChallenge", pair->challenge}});
  const auto* requestId = stringAt(answer, "requestId");
  const auto* authorize = stringAt(answer, "authorizeUrl");
  const json::value* expires = answer.if_contains("expiresAt");
  if (!requestId || requestId->empty() || !authorize || !expires || !expires->is_number())
    throw CommandFailure("Cloud handoff response was incomplete.");
  auto pinned = browserURL(std::string(*authorize), origin());
  if (!pinned)
    throw CommandFailure("Cloud sign-in did not return a verified " + std::string(kCloudServiceDomain) + " address.");
  KestrumCloudHandoff handoff;
  handoff.requestId = std::string(*requestId);
  handoff.codeVerifier = pair->verifier;
  handoff.authorizeURL = *pinned;
  handoff.clientName = optionalString(answer, "clientName").value_or("Velinto");
  const double millis = expires->to_number<double>();
  handoff.expiresAt = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double, std::milli>(millis)));
  return handoff;
}

void KestrumCloudClient::sendEmailLink(const std::string& email, const std::optional<std::string>& handoffId) const {
  json::object body{{"email", trimmed(email)}, {"surface", "cloud"}};
  if (handoffId && !handoffId->empty()) body["handoffId"] = *handoffId;
  (void)sendJSON("POST", endpoint("email"), kNativeClient, body);
}

std::optional<std::string> KestrumCloudClient::claimHandoff(const std::string& requestId,
                                                           const std::string& codeVerifier) const {
  json::object answer = sendJSON("POST", endpoint("handoff"), kNativeClient,
                                 json::object{{"action", "claim"}, {"requestId", requestId}, {"codeVerifier", codeVerifier}});
  const std::string state = optionalString(answer, "state").value_or("");
  if (state == "pending") return std::nullopt;
  if (state == "completed")
    if (auto token = optionalString(answer, "sessionToken"); token && KestrumAccountStore::isValidSessionToken(*token))
      return token;
  throw CommandFailure("Cloud sign-in claim returned an invalid token.");
}

// ---- Account ---------------------------------------------------------------------------

KestrumCloudAccountSnapshot KestrumCloudClient::account(const std::string& token, const std::string& walletScope,
                                                        const std::optional<std::string>& checkoutId) const {
  std::optional<std::pair<std::string, std::string>> query;
  if (checkoutId && !checkoutId->empty()) query = std::pair<std::string, std::string>("checkout", *checkoutId);
  auto headers = bearer(token);
  addWalletScope(headers, walletScope);
  json::object answer = sendJSON("GET", endpoint("account", query), headers, std::nullopt);
  const json::value* enabled = answer.if_contains("enabled");
  if (!enabled || !enabled->is_bool() || !enabled->get_bool())
    throw CommandFailure("Cloud accounts are not enabled on the server.");
  const auto* id = stringAt(answer, "id");
  const auto* email = stringAt(answer, "email");
  const auto micros = numberAt(answer, "balanceMicros");
  if (!id || id->empty() || !email || email->empty() || !micros)
    throw CommandFailure("Cloud account response is incomplete.");
  KestrumCloudAccountSnapshot s;
  s.id = std::string(*id);
  s.email = std::string(*email);
  const json::value* microsValue = answer.if_contains("balanceMicros");
  s.balanceMicros = microsValue->is_int64() ? microsValue->get_int64() : static_cast<std::int64_t>(std::trunc(*micros));
  s.balanceCredits = numberAt(answer, "balanceCredits").value_or(static_cast<double>(s.balanceMicros) / 100000.0);
  s.walletScope = optionalString(answer, "walletScope").value_or(walletScope);
  s.orgId = optionalString(answer, "orgId");
  s.orgName = optionalString(answer, "orgName");
  s.orgRole = optionalString(answer, "orgRole");
  s.paymentStatus = optionalString(answer, "paymentStatus");
  if (auto perUSD = numberAt(answer, "creditsPerUSD")) s.creditsPerUSD = static_cast<int>(*perUSD);
  auto flag = [&](const char* key) {
    const json::value* v = answer.if_contains(key);
    return v && v->is_bool() && v->get_bool();
  };
  s.purchasesEnabled = flag("purchasesEnabled");
  s.spendingEnabled = flag("spendingEnabled");
  s.paymentReview = flag("paymentReview");
  s.updatedAt = std::chrono::system_clock::now();
  return s;
}

// ---- Organisations ---------------------------------------------------------------------

namespace {

// A decoding failure at a path such as "[2].members[0].joinedAt".
struct DecodeError {
  std::string path;
};

const json::value& required(const json::object& o, const char* key, const std::string& path) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) throw DecodeError{path + "." + key};
  return *v;
}
std::string requiredString(const json::object& o, const char* key, const std::string& path) {
  const json::value& v = required(o, key, path);
  if (!v.is_string()) throw DecodeError{path + "." + key};
  return std::string(v.get_string());
}
std::int64_t asInt64(const json::value& v, const std::string& where) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double() && std::trunc(v.get_double()) == v.get_double()) return static_cast<std::int64_t>(v.get_double());
  throw DecodeError{where};
}
std::int64_t requiredInt(const json::object& o, const char* key, const std::string& path) {
  return asInt64(required(o, key, path), path + "." + key);
}
bool requiredBool(const json::object& o, const char* key, const std::string& path) {
  const json::value& v = required(o, key, path);
  if (!v.is_bool()) throw DecodeError{path + "." + key};
  return v.get_bool();
}
const json::object& asObject(const json::value& v, const std::string& path) {
  if (!v.is_object()) throw DecodeError{path};
  return v.get_object();
}
// An optional list: absent or null gives none; anything but an array fails.
const json::array* optionalArray(const json::object& o, const char* key, const std::string& path) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) throw DecodeError{path + "." + key};
  return &v->get_array();
}

KestrumCloudOrganization decodeOrganization(const json::value& value, const std::string& path) {
  const json::object& o = asObject(value, path);
  KestrumCloudOrganization org;
  org.id = requiredString(o, "id", path);
  org.name = requiredString(o, "name", path);
  org.slug = requiredString(o, "slug", path);
  org.role = requiredString(o, "role", path);
  org.walletScope = requiredString(o, "walletScope", path);
  org.balanceMicros = requiredInt(o, "balanceMicros", path);
  const json::value& credits = required(o, "balanceCredits", path);
  if (!credits.is_number()) throw DecodeError{path + ".balanceCredits"};
  org.balanceCredits = credits.to_number<double>();
  if (const json::value* v = o.if_contains("paymentReview"); v && !v->is_null()) {
    if (!v->is_bool()) throw DecodeError{path + ".paymentReview"};
    org.paymentReview = v->get_bool();
  }
  if (const json::value* v = o.if_contains("memberCount"); v && !v->is_null())
    org.memberCount = asInt64(*v, path + ".memberCount");
  if (const json::array* members = optionalArray(o, "members", path)) {
    for (std::size_t i = 0; i < members->size(); ++i) {
      const std::string at = path + ".members[" + std::to_string(i) + "]";
      const json::object& m = asObject((*members)[i], at);
      org.members.push_back({requiredString(m, "accountId", at), requiredString(m, "email", at),
                             requiredString(m, "role", at), requiredInt(m, "joinedAt", at)});
    }
  }
  if (const json::array* invites = optionalArray(o, "invites", path)) {
    for (std::size_t i = 0; i < invites->size(); ++i) {
      const std::string at = path + ".invites[" + std::to_string(i) + "]";
      const json::object& m = asObject((*invites)[i], at);
      org.invites.push_back({requiredString(m, "id", at), requiredString(m, "email", at), requiredString(m, "role", at),
                             requiredInt(m, "createdAt", at), requiredInt(m, "expiresAt", at)});
    }
  }
  if (const json::value* v = o.if_contains("tolvane"); v && !v->is_null()) {
    const std::string at = path + ".tolvane";
    const json::object& t = asObject(*v, at);
    org.tolvane = KestrumCloudOrgTolvane{requiredBool(t, "configured", at), requiredString(t, "displayName", at),
                                         requiredString(t, "gatewayUrl", at), requiredString(t, "host", at),
                                         requiredBool(t, "hasMemberAccess", at)};
  }
  return org;
}

std::optional<KestrumCloudInvitation> decodeInvitation(const json::value& value) {
  try {
    const json::object& o = asObject(value, "");
    KestrumCloudInvitation inv;
    inv.id = requiredString(o, "id", "");
    inv.orgId = requiredString(o, "orgId", "");
    inv.orgName = requiredString(o, "orgName", "");
    inv.role = requiredString(o, "role", "");
    inv.invitedBy = requiredString(o, "invitedBy", "");
    if (const json::value* v = o.if_contains("gatewayHost"); v && !v->is_null()) {
      if (!v->is_string()) return std::nullopt;
      inv.gatewayHost = std::string(v->get_string());
    }
    if (const json::value* v = o.if_contains("createdAt"); v && !v->is_null()) inv.createdAt = asInt64(*v, "");
    inv.expiresAt = requiredInt(o, "expiresAt", "");
    return inv;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

std::vector<KestrumCloudOrganization> decodeOrganizationArray(const json::array& array) {
  std::vector<KestrumCloudOrganization> out;
  try {
    for (std::size_t i = 0; i < array.size(); ++i) out.push_back(decodeOrganization(array[i], "[" + std::to_string(i) + "]"));
  } catch (const DecodeError& e) {
    throw CommandFailure("The organization list from " + std::string(kCloudServiceDomain) +
                         " could not be read at organizations" + e.path + ".");
  }
  return out;
}

}  // namespace

std::vector<KestrumCloudOrganization> decodeOrganizations(const std::string& jsonArray) {
  boost::system::error_code ec;
  json::value value = json::parse(jsonArray, ec);
  if (ec || !value.is_array())
    throw CommandFailure("The organization list from " + std::string(kCloudServiceDomain) + " had no organizations field.");
  return decodeOrganizationArray(value.get_array());
}

KestrumCloudOrganizationList KestrumCloudClient::listOrganizationsAndInvitations(const std::string& token) const {
  json::object answer = sendJSON("GET", endpoint("orgs"), bearer(token), std::nullopt);
  const json::value* orgs = answer.if_contains("organizations");
  const auto allObjects = [](const json::array& a) {
    for (const auto& v : a)
      if (!v.is_object()) return false;
    return true;
  };
  if (!orgs || !orgs->is_array() || !allObjects(orgs->get_array()))
    throw CommandFailure("The organization list from " + std::string(kCloudServiceDomain) + " had no organizations field.");
  KestrumCloudOrganizationList list;
  list.organizations = decodeOrganizationArray(orgs->get_array());
  if (const json::value* invitations = answer.if_contains("invitations"); invitations && invitations->is_array())
    for (const auto& v : invitations->get_array())
      if (auto inv = decodeInvitation(v)) list.invitations.push_back(std::move(*inv));
  return list;
}

KestrumOrgTolvaneCredentials KestrumCloudClient::connectOrganizationTolvane(const std::string& token,
                                                                           const std::string& orgId) const {
  json::object answer = sendJSON("POST", endpoint("orgs"), bearer(token),
                                 json::object{{"action", "connect_tolvane"}, {"orgId", orgId}});
  KestrumOrgTolvaneCredentials c;
  const char* keys[] = {"orgId", "orgName", "orgSlug", "gatewayUrl", "apiBase", "apiKey"};
  std::string* fields[] = {&c.orgId, &c.orgName, &c.orgSlug, &c.gatewayUrl, &c.apiBase, &c.apiKey};
  for (int i = 0; i < 6; ++i) {
    const auto* s = stringAt(answer, keys[i]);
    if (!s) throw CommandFailure("Company Tolvane response was incomplete.");
    *fields[i] = std::string(*s);
  }
  if (c.apiKey.empty()) throw CommandFailure("Company Tolvane response was incomplete.");
  c.displayName = optionalString(answer, "displayName").value_or(c.orgName + " Tolvane");
  return c;
}

std::vector<std::string> KestrumCloudClient::probeOpenAICompatibleModels(const std::string& apiBase,
                                                                         const std::string& apiKey) const {
  std::string base = stripSlashes(apiBase);
  if (base.size() < 3 || base.compare(base.size() - 3, 3, "/v1") != 0) base += "/v1";
  const std::string address = base + "/models";
  auto parsed = urls::parse_absolute_uri(address);
  if (!parsed || parsed->encoded_host().empty())
    throw CommandFailure("Enter a valid gateway URL (for example https://gateway.example.com/v1).");
  HttpAnswer answer = exchange("GET", address, {"Authorization: Bearer " + apiKey, "Accept: application/json"},
                               std::nullopt, kProbeTimeoutSeconds);
  if (answer.status == 401 || answer.status == 403)
    throw CommandFailure("Gateway rejected that API key (HTTP " + std::to_string(answer.status) + ").");
  if (answer.status < 200 || answer.status > 299)
    throw CommandFailure("Gateway returned HTTP " + std::to_string(answer.status) + " at /models.");
  std::vector<std::string> ids;
  auto object = parseObject(answer.body);
  if (!object) return ids;
  const json::value* data = object->if_contains("data");
  if (!data || !data->is_array()) return ids;
  for (const auto& v : data->get_array())
    if (!v.is_object()) return {};
  for (const auto& v : data->get_array()) {
    const auto* id = stringAt(v.get_object(), "id");
    if (!id || id->empty()) continue;
    std::string text(*id);
    if (std::find(ids.begin(), ids.end(), text) == ids.end()) ids.push_back(std::move(text));
  }
  return ids;
}

// ---- Checkout and sign-out -------------------------------------------------------------

std::string KestrumCloudClient::startCheckout(const std::string& token, const std::string& walletScope,
                                              int amountCents, const std::string& requestId) const {
  if (amountCents != 1000 && amountCents != 2500 && amountCents != 5000)
    throw CommandFailure("Choose a supported credit pack ($10, $25, or $50).");
  auto headers = bearer(token);
  addWalletScope(headers, walletScope);
  json::object answer = sendJSON("POST", endpoint("checkout"), headers,
                                 json::object{{"amountCents", amountCents}, {"requestId", requestId}, {"surface", "cloud"}});
  const std::string refused = "Cloud checkout did not return a verified Stripe URL.";
  const auto* url = stringAt(answer, "url");
  if (!url) throw CommandFailure(refused);
  auto parsed = urls::parse_uri(std::string_view(*url));
  if (!parsed || parsed->scheme() != "https" || parsed->encoded_host() != kPaymentCheckoutHost)
    throw CommandFailure(refused);
  return std::string(*url);
}

void KestrumCloudClient::signOut(const std::string& token) const {
  (void)sendJSON("POST", endpoint("logout"), bearer(token), json::object{});
}

void KestrumCloudClient::reconcilePendingJobs(const std::string&, const std::string&) const {}

}  // namespace velinto::cloud
