// The question before a turn runs on a paid cloud model: the router posts a request and
// waits; the consent bar shows the pending request and answers it. Until the model
// router exists, tests post the requests.
//
//   model.ask({.id = uuid, .recommendedModel = "Claude Sonnet"}, [](ConsentDecision d) { run(d); });
//   model.resolve(ConsentDecision::keepLocal);     // from the bar's buttons
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/observer.hpp"

namespace velinto::settings {
class DefaultsStore;
}

namespace velinto::transcript {

// The app default that "Always Allow" turns off; missing means ask.
inline constexpr const char* kAskBeforePaidCloudKey = "velinto.askBeforePaidCloud";
bool askBeforePaidCloudEnabled(const settings::DefaultsStore& defaults);

struct ConsentRequest {
  std::string id;                // fresh per request
  std::string recommendedModel;  // the paid cloud model routing recommends
  std::string localModel;        // the local model that would run instead, or empty
  bool operator==(const ConsentRequest&) const = default;
};

enum class ConsentDecision { runCloud, keepLocal };

// One waiting request at a time, on the GUI thread.
class CloudConsentModel {
 public:
  using Answer = std::function<void(ConsentDecision)>;

  const std::optional<ConsentRequest>& pending() const { return pending_; }
  // Waits for a decision on `request`. A request still waiting is first answered
  // keepLocal; a request already withdrawn (cancel before ask) is answered keepLocal at once.
  void ask(ConsentRequest request, Answer answer);
  // Answers the waiting request and clears `pending`; does nothing when none waits.
  void resolve(ConsentDecision decision);
  // Withdraws request `id`: answered keepLocal when it waits, else remembered so a later
  // ask for it is answered at once (at most 32 ids are remembered).
  void cancel(const std::string& id);
  [[nodiscard]] base::Subscription onChanged(std::function<void()> f) { return changed_.subscribe(std::move(f)); }

 private:
  std::optional<ConsentRequest> pending_;
  Answer answer_;
  std::set<std::string> cancelled_;
  base::Signal<> changed_;
};

}  // namespace velinto::transcript
