// The shared discovery pass and the cached model list.
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "local_models.hpp"

namespace velinto::native::NativeLocalModels {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReuseWindow = std::chrono::seconds(10);

class NoBridges : public LocalBridgeStarter {
 public:
  void ensureAllRunningIfInstalled(bool) override {}
};

struct Cache {
  std::mutex lock;
  std::vector<Model> models;
  std::optional<Clock::time_point> updated;
  std::optional<std::shared_future<std::vector<Model>>> pending;
  std::shared_ptr<LocalBridgeStarter> bridges = std::make_shared<NoBridges>();
  int passes = 0;
};

Cache& state() {
  static Cache cache;
  return cache;
}

std::vector<Model> runPass(bool force, std::shared_ptr<LocalBridgeStarter> bridges) {
  bridges->ensureAllRunningIfInstalled(force);
  std::vector<std::future<std::vector<Model>>> probes;
  for (int port : discoveryPorts()) {
    probes.push_back(std::async(std::launch::async, [port, force] { return probe(port, std::nullopt, force); }));
  }
  std::vector<Model> result;
  for (auto& p : probes) {
    auto found = p.get();
    result.insert(result.end(), found.begin(), found.end());
  }
  std::stable_sort(result.begin(), result.end(), [](const Model& a, const Model& b) {
    return std::tie(a.serverName, a.provider, a.modelId) < std::tie(b.serverName, b.provider, b.modelId);
  });
  return result;
}

}  // namespace

const std::vector<int>& discoveryPorts() {
  static const std::vector<int> kPorts = {11434, 11234, 1234,  1337,  4891,  6767,  8000, 8080,
                                          9931,  18090, 18091, 18092, 18093, 28100, 52415};
  return kPorts;
}

std::vector<Model> refresh(bool force) {
  Cache& c = state();
  std::shared_future<std::vector<Model>> pass;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.pending) {
      pass = *c.pending;
    } else if (!force && c.updated && Clock::now() - *c.updated < kReuseWindow) {
      return c.models;
    } else {
      // The pass belongs to no caller: it runs to the end and clears `pending` itself.
      auto promise = std::make_shared<std::promise<std::vector<Model>>>();
      pass = promise->get_future().share();
      c.pending = pass;
      ++c.passes;
      std::thread([promise, force, bridges = c.bridges] {
        std::vector<Model> models = runPass(force, bridges);
        Cache& cc = state();
        {
          std::lock_guard<std::mutex> g(cc.lock);
          cc.models = models;
          cc.updated = Clock::now();
          cc.pending.reset();
        }
        promise->set_value(std::move(models));
      }).detach();
    }
  }
  return pass.get();
}

std::optional<Model> model(std::string_view provider, std::string_view modelId) {
  std::vector<Model> copy;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    copy = state().models;
  }
  for (auto& m : copy) {
    if (m.provider == provider && m.modelId == modelId) return m;
  }
  return std::nullopt;
}

std::vector<Model> cachedModels() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().models;
}

std::optional<std::pair<std::string, std::string>> firstAvailable() {
  std::vector<Model> copy;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    copy = state().models;
  }
  for (auto& m : copy) {
    if (m.isAutomaticCandidate) return std::make_pair(m.provider, m.modelId);
  }
  return std::nullopt;
}

void setBridgeStarter(std::shared_ptr<LocalBridgeStarter> starter) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().bridges = starter ? std::move(starter) : std::make_shared<NoBridges>();
}

void resetForTesting() {
  for (;;) {
    std::optional<std::shared_future<std::vector<Model>>> pending;
    {
      std::lock_guard<std::mutex> guard(state().lock);
      pending = state().pending;
      if (!pending) {
        state().models.clear();
        state().updated.reset();
        return;
      }
    }
    pending->wait();
  }
}

int passesStarted() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().passes;
}

}  // namespace velinto::native::NativeLocalModels
