// KestrumPrimovaneCascade: asks the fast decision tiers, one after another under hard time
// budgets, what to do with a message written while an agent works. The gate request is
// built once; each tier's reply is judged by the gate policy; the first accepted decision
// wins, else an offline decision routes the message with the policy fallback. Every tier
// that gave no usable answer leaves one attempt record.
//
//   KestrumPrimovaneCascade cascade(config, [] { return routing.allowsHosted(); });
//   auto outcome = cascade.decide(input, "streaming", {});        // never throws
//   route(outcome.decision.appliedDisposition);
//
// decide() blocks its thread for at most the sum of the tiers' budgets; make one cascade
// per message. Local tiers are asked only when the port they use is served by a program of
// this user (or by nobody yet): another user's listener on 127.0.0.1 never gets the message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "kestrum_core.hpp"

namespace velinto::native {

class KestrumPrimovaneCascade {
 public:
  enum class Tier { localCorvantis, idleTavrel, tolvane, cloud, offline };
  static std::string rawValue(Tier tier);
  static std::optional<Tier> tierFromRaw(const std::string& raw);
  static bool isHosted(Tier tier) { return tier == Tier::tolvane || tier == Tier::cloud; }

  struct Configuration {
    std::optional<std::string> corvantisURL;
    std::optional<std::string> corvantisFallbackURL;
    std::optional<std::string> tavrelURL;
    std::string tolvaneURL;
    std::string cloudURL;
    std::int64_t corvantisTimeoutMillis = 600;
    std::int64_t tavrelTimeoutMillis = 400;
    std::int64_t tolvaneTimeoutMillis = 1500;
    std::int64_t cloudTimeoutMillis = 1500;
    std::optional<std::string> tolvaneToken;
    std::optional<std::string> cloudToken;
    std::optional<std::string> cloudWalletScope;
    std::optional<std::string> sessionId;
    std::string policyId = "kestrum.operational.default.v5";
  };

  struct Step {
    Tier tier;
    std::string url;
    std::int64_t timeoutMillis;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  struct Outcome {
    Tier tier = Tier::offline;
    KestrumGateDecision decision;
    std::vector<std::string> attempts;
    std::int64_t latencyMillis = 0;
  };

  KestrumPrimovaneCascade(Configuration configuration, std::function<bool()> allowsHosted);

  // `phase` is "idle", "streaming" or "tool"; `offeredActions` is added to an input object
  // that has no "actions". Cancelling stops before the next tier.
  Outcome decide(const KestrumValue& input, const std::string& phase,
                 const std::optional<std::vector<std::string>>& offeredActions, const base::CancelToken& cancel = {});
  KestrumGateDecision decideOnly(const KestrumValue& input, const std::string& phase,
                                 const std::optional<std::vector<std::string>>& offeredActions);

  std::vector<Step> steps() const;

  // A reply in the shape the gate policy reads: a bare answer becomes {"answers":{"action":..}}.
  static KestrumValue normalizedPrimovaneAnswers(KestrumValue reply);

 private:
  KestrumValue post(const Step& step, const std::string& body) const;

  Configuration configuration_;
  std::function<bool()> allowsHosted_;
};

}  // namespace velinto::native
