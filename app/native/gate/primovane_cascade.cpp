#include "primovane_cascade.hpp"

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <chrono>

#include "base/proc.hpp"
#include "base/utf8.hpp"
#include "http_stream.hpp"

namespace velinto::native {
namespace {

using Clock = std::chrono::steady_clock;

// A plain-http loopback URL's port, or none for any other URL.
std::optional<std::uint16_t> loopbackPort(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "http") return std::nullopt;
  const std::string host = u->host();
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return std::nullopt;
  return u->has_port() ? static_cast<std::uint16_t>(u->port_number()) : std::uint16_t{80};
}

KestrumValue stringArray(const std::vector<std::string>& items) {
  KestrumValue a = KestrumValue::array();
  for (const auto& s : items) a.push(KestrumValue::string_value(s));
  return a;
}

}  // namespace

std::string KestrumPrimovaneCascade::rawValue(Tier tier) {
  switch (tier) {
    case Tier::localCorvantis: return "local_corvantis";
    case Tier::idleTavrel: return "idle_tavrel";
    case Tier::tolvane: return "tolvane";
    case Tier::cloud: return "cloud";
    case Tier::offline: return "offline";
  }
  return "offline";
}

std::optional<KestrumPrimovaneCascade::Tier> KestrumPrimovaneCascade::tierFromRaw(const std::string& raw) {
  for (Tier t : {Tier::localCorvantis, Tier::idleTavrel, Tier::tolvane, Tier::cloud, Tier::offline})
    if (rawValue(t) == raw) return t;
  return std::nullopt;
}

KestrumPrimovaneCascade::KestrumPrimovaneCascade(Configuration configuration, std::function<bool()> allowsHosted)
    : configuration_(std::move(configuration)),
      allowsHosted_(allowsHosted ? std::move(allowsHosted) : std::function<bool()>([] { return false; })) {}

std::vector<KestrumPrimovaneCascade::Step> KestrumPrimovaneCascade::steps() const {
  const auto& c = configuration_;
  std::vector<Step> out;
  if (c.corvantisURL) out.push_back({Tier::localCorvantis, *c.corvantisURL, c.corvantisTimeoutMillis, {}});
  if (c.corvantisFallbackURL) out.push_back({Tier::localCorvantis, *c.corvantisFallbackURL, c.corvantisTimeoutMillis, {}});
  if (c.tavrelURL)
    out.push_back({Tier::idleTavrel, *c.tavrelURL, c.tavrelTimeoutMillis,
                   {{"X-Kestrum-Busy-Policy", "fail_fast"}, {"X-Kestrum-Isolated", "true"}}});
  if (c.tolvaneToken && !c.tolvaneToken->empty()) {
    Step s{Tier::tolvane, c.tolvaneURL, c.tolvaneTimeoutMillis, {{"Authorization", "Bearer " + *c.tolvaneToken}}};
    if (c.sessionId && !c.sessionId->empty()) s.headers.emplace_back("X-Tolvane-Session-ID", *c.sessionId);
    out.push_back(std::move(s));
  }
  if (c.cloudToken && !c.cloudToken->empty()) {
    Step s{Tier::cloud, c.cloudURL, c.cloudTimeoutMillis, {{"Authorization", "Bearer " + *c.cloudToken}}};
    if (c.cloudWalletScope && !c.cloudWalletScope->empty() && *c.cloudWalletScope != "personal")
      s.headers.emplace_back("X-Kestrum-Wallet-Scope", *c.cloudWalletScope);
    out.push_back(std::move(s));
  }
  return out;
}

KestrumValue KestrumPrimovaneCascade::normalizedPrimovaneAnswers(KestrumValue reply) {
  if (reply.is_object()) {
    if (const auto* a = reply.find("answers"); a && !a->is_null()) return reply;
    if (reply.find("choice") || reply.find("value") || reply.find("type")) {
      KestrumValue answers = KestrumValue::object();
      answers.put("action", std::move(reply));
      KestrumValue out = KestrumValue::object();
      out.put("answers", std::move(answers));
      return out;
    }
  }
  return reply;
}

KestrumValue KestrumPrimovaneCascade::post(const Step& step, const std::string& body) const {
  if (isHosted(step.tier) && !allowsHosted_()) throw KestrumCoreError::library("cancelled", step.url + ": hosted calls are off");
  HttpExchange ex{.url = step.url, .method = "POST", .headers = {{"Content-Type", "application/json"}}, .body = body};
  for (const auto& h : step.headers) ex.headers.push_back(h);
  ex.totalTimeoutMs = static_cast<long>(step.timeoutMillis);
  const auto started = Clock::now();
  std::string reply;
  HttpHead head;
  const auto route = loopbackPort(step.url) ? HttpRoute::loopback : HttpRoute::internet;
  auto outcome = performHttpExchange(
      ex, route, [&](const HttpHead& h) { head = h; },
      [&](std::string_view bytes) {
        reply.append(bytes);
        return true;
      },
      base::CancelToken{});
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (outcome.error) {
    if (waited >= step.timeoutMillis)
      throw KestrumCoreError::library("timeout", step.url + " exceeded " + std::to_string(step.timeoutMillis) + "ms");
    throw KestrumCoreError::library("http_error", step.url + ": " + *outcome.error);
  }
  if (head.status < 200 || head.status > 299)
    throw KestrumCoreError::library("http_" + std::to_string(head.status),
                                    step.url + ": " + base::utf8::lossy(std::string_view(reply).substr(0, 160)));
  KestrumValue value;
  std::string error;
  if (!kc::parse_json(reply, value, error)) throw KestrumCoreError::malformed("Unsupported JSON value: " + error);
  return normalizedPrimovaneAnswers(std::move(value));
}

KestrumPrimovaneCascade::Outcome KestrumPrimovaneCascade::decide(
    const KestrumValue& input, const std::string& phase, const std::optional<std::vector<std::string>>& offeredActions,
    const base::CancelToken& cancel) {
  const auto started = std::chrono::system_clock::now();
  Outcome outcome;
  auto finish = [&](Outcome& o) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - started).count();
    o.latencyMillis = ms < 0 ? 0 : ms;
    return o;
  };
  KestrumValue gateInput = input;
  if (offeredActions && gateInput.is_object() && !gateInput.find("actions"))
    gateInput.put("actions", stringArray(*offeredActions));

  std::optional<KestrumGateRequest> request;
  try {
    request = KestrumCore::buildPrimovaneRequest(gateInput);
  } catch (const KestrumCoreError& e) {
    outcome.attempts.push_back("build_request_failed: " + e.description());
  }
  if (request) {
    KestrumValue context = KestrumValue::object();
    context.put("phase", KestrumValue::string_value(phase));
    context.put("policyId", KestrumValue::string_value(configuration_.policyId));
    context.put("actions", stringArray(request->offeredActions));
    KestrumValue bodyValue = KestrumValue::object();
    bodyValue.put("model", KestrumValue::string_value(request->model));
    bodyValue.put("state", request->state);
    bodyValue.put("questions", request->questions);
    std::string body = KestrumCore::encode(bodyValue);
    if (!kc::is_valid_utf8(body)) body = "{}";
    const bool orthogonal = request->questions.is_object() &&
                            (request->questions.find("stop_current") || request->questions.find("defer_to_todo") ||
                             request->questions.find("pure_info_question"));
    for (const Step& step : steps()) {
      if (cancel.cancelled()) break;
      if (isHosted(step.tier) && !allowsHosted_()) break;
      const std::string tier = rawValue(step.tier);
      if (auto port = loopbackPort(step.url)) {
        // Another user's program on our tier's port must not read the user's message.
        if (auto owner = base::proc::tcp_listener_uid(*port); owner && *owner != ::getuid()) {
          outcome.attempts.push_back(tier + ":listener_of_another_user");
          continue;
        }
      }
      KestrumValue reply;
      try {
        reply = post(step, body);
      } catch (const KestrumCoreError& e) {
        outcome.attempts.push_back(tier + ":" + e.description());
        continue;
      }
      if (step.tier == Tier::localCorvantis && orthogonal) {
        const auto* verified = reply.is_object() ? reply.find("gate_orthogonal_v5_verified") : nullptr;
        if (!verified || !verified->is_true()) {
          outcome.attempts.push_back("local_corvantis:unverified_orthogonal_v5");
          continue;
        }
      }
      KestrumGateDecision decision;
      try {
        decision = KestrumCore::evaluatePolicy(reply, &context);
      } catch (const KestrumCoreError& e) {
        outcome.attempts.push_back(tier + ":" + e.description());
        continue;
      }
      if (decision.reason == "invalid_result") {
        outcome.attempts.push_back(tier + ":invalid_result");
        continue;
      }
      outcome.tier = step.tier;
      outcome.decision = std::move(decision);
      return finish(outcome);
    }
  }
  outcome.attempts.push_back("offline_fallback");
  outcome.tier = Tier::offline;
  outcome.decision = KestrumGateDecision::offline(phase != "idle", configuration_.policyId, "No Primovane tier answered");
  return finish(outcome);
}

KestrumGateDecision KestrumPrimovaneCascade::decideOnly(const KestrumValue& input, const std::string& phase,
                                                        const std::optional<std::vector<std::string>>& offeredActions) {
  return decide(input, phase, offeredActions).decision;
}

}  // namespace velinto::native
