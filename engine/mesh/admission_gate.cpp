#include "engine/mesh/admission_gate.hpp"

namespace brisel::mesh {

namespace {
constexpr double kGlobalCapacity = 32.0, kGlobalRate = 0.5;
constexpr double kSourceCapacity = 8.0, kSourceRate = 0.1;
constexpr auto kAdmittedCacheLife = std::chrono::seconds(40);
constexpr auto kAdmissionLife = std::chrono::seconds(60);
constexpr auto kRefusalLife = std::chrono::seconds(30);
}  // namespace

bool AdmissionGate::take(Bucket& b, double capacity, double rate) {
  const auto now = clock_();
  const double elapsed = now > b.last ? std::chrono::duration<double>(now - b.last).count() : 0.0;
  b.tokens = std::min(capacity, b.tokens + rate * elapsed);
  b.last = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

std::optional<base::Result<AdmittedPeer>> AdmissionGate::from_cache(const std::string& jkt) const {
  auto it = cache_.find(jkt);
  if (it == cache_.end()) return std::nullopt;
  const auto age = clock_() - it->second.at;
  if (it->second.admitted && age < kAdmittedCacheLife) return base::Result<AdmittedPeer>(*it->second.admitted);
  if (!it->second.admitted && age < kRefusalLife)
    return base::Result<AdmittedPeer>(base::Error{"REFUSED", it->second.refusal});
  return std::nullopt;
}

void AdmissionGate::admit(const std::string& jkt, const std::string& source,
                          std::function<void(base::Result<AdmittedPeer>)> done) {
  if (auto cached = from_cache(jkt)) {
    done(*cached);
    return;
  }
  if (!global_) global_ = Bucket{kGlobalCapacity, clock_()};
  auto [it, fresh] = per_source_.try_emplace(source, Bucket{kSourceCapacity, clock_()});
  (void)fresh;
  if (!take(it->second, kSourceCapacity, kSourceRate) || !take(*global_, kGlobalCapacity, kGlobalRate)) {
    done(base::Error{"RATE_LIMITED", "mesh authority admission is rate limited; retry shortly"});
    return;
  }
  queue_.push_back({jkt, false, std::move(done)});
  run_next();
}

void AdmissionGate::recheck(const std::string& jkt, std::function<void(base::Result<AdmittedPeer>)> done) {
  queue_.push_back({jkt, true, std::move(done)});
  run_next();
}

void AdmissionGate::run_next() {
  while (!in_flight_ && !queue_.empty()) {
    Waiting w = std::move(queue_.front());
    queue_.pop_front();
    // Another request may have answered for this device meanwhile.
    if (!w.force) {
      if (auto cached = from_cache(w.jkt)) {
        if (*cached && global_) global_->tokens = std::min(kGlobalCapacity, global_->tokens + 1.0);
        w.done(*cached);
        continue;
      }
    }
    in_flight_ = true;
    authority_(w.jkt, [this, w](base::Result<AuthorityVerdict> verdict) {
      record(w.jkt, verdict);
      in_flight_ = false;
      if (!verdict) {
        w.done(verdict.error());
      } else if (verdict->admitted) {
        // Only refusals and failures consume the budget.
        if (global_) global_->tokens = std::min(kGlobalCapacity, global_->tokens + 1.0);
        w.done(verdict->peer);
      } else {
        w.done(base::Error{"REFUSED", verdict->refusal});
      }
      run_next();
    });
  }
}

void AdmissionGate::record(const std::string& jkt, const base::Result<AuthorityVerdict>& verdict) {
  if (!verdict) {
    health_ = "unreachable";
    health_error_ = verdict.error().message;
    return;
  }
  health_ = "ok";
  health_error_.reset();
  Cached c;
  c.at = clock_();
  if (verdict->admitted) {
    c.admitted = verdict->peer;
    c.admitted->device_id = jkt;
  } else {
    c.refusal = verdict->refusal;
  }
  cache_[jkt] = std::move(c);
}

bool AdmissionGate::admitted_for_scope(const std::string& jkt, const std::string& scope) const {
  auto it = cache_.find(jkt);
  if (it == cache_.end() || !it->second.admitted || clock_() - it->second.at >= kAdmissionLife) return false;
  const auto& scopes = it->second.admitted->scopes;
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

std::optional<double> AdmissionGate::admitted_age(const std::string& jkt) const {
  auto it = cache_.find(jkt);
  if (it == cache_.end() || !it->second.admitted) return std::nullopt;
  return std::chrono::duration<double>(clock_() - it->second.at).count();
}

}  // namespace brisel::mesh
