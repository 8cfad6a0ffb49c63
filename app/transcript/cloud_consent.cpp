#include "app/transcript/cloud_consent.hpp"

#include "app/settings/defaults_store.hpp"

namespace velinto::transcript {

bool askBeforePaidCloudEnabled(const settings::DefaultsStore& defaults) {
  return defaults.boolean(kAskBeforePaidCloudKey).value_or(true);
}

void CloudConsentModel::ask(ConsentRequest request, Answer answer) {
  if (answer_) resolve(ConsentDecision::keepLocal);
  if (cancelled_.erase(request.id) > 0) {
    if (answer) answer(ConsentDecision::keepLocal);
    return;
  }
  pending_ = std::move(request);
  answer_ = std::move(answer);
  changed_.emit();
}

void CloudConsentModel::resolve(ConsentDecision decision) {
  if (!answer_) return;
  Answer answer = std::move(answer_);
  answer_ = nullptr;
  pending_.reset();
  changed_.emit();
  answer(decision);
}

void CloudConsentModel::cancel(const std::string& id) {
  if (pending_ && pending_->id == id) {
    resolve(ConsentDecision::keepLocal);
    return;
  }
  if (cancelled_.size() > 31) cancelled_.clear();
  cancelled_.insert(id);
}

}  // namespace velinto::transcript
