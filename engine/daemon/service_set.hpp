// The daemon's named services, each on a thread of its own. A service that ends (with
// success, an error or an exception) is reported once and never restarted; the daemon
// keeps serving its loopback plane with whatever services remain.
//
//   ServiceSet services([](const ServiceEnd& end) { log(service_end_line(end)); });
//   services.start("board_service", [](std::stop_token stop) { ...; return Result<void>{}; });
//   ...                       // the destructor asks every service to stop and waits for it
#pragma once

#include "base/result.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace brisel::daemon {

struct ServiceEnd {
  std::string name;
  // The service returned: nullopt for success, else its error text.
  std::optional<std::string> error;
  // The service did not return (it threw): what it threw. `error` is then unused.
  std::optional<std::string> task_failure;
};

// Ok(()) or Err("<message>") with quotes, backslashes and control characters escaped.
std::string outcome_text(const std::optional<std::string>& error);
// The standard-error line (with its newline) that reports one ended service.
std::string service_end_line(const ServiceEnd& end);

class ServiceSet {
 public:
  using Body = std::function<base::Result<void>(std::stop_token)>;
  // `on_end` runs on the ended service's own thread.
  explicit ServiceSet(std::function<void(const ServiceEnd&)> on_end);
  ~ServiceSet();
  ServiceSet(const ServiceSet&) = delete;
  ServiceSet& operator=(const ServiceSet&) = delete;

  void start(std::string name, Body body);
  // Asks every service to stop and waits for each; idempotent.
  void stop_all();

 private:
  std::function<void(const ServiceEnd&)> on_end_;
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

}  // namespace brisel::daemon
