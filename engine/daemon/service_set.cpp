#include "engine/daemon/service_set.hpp"

#include <cstdio>
#include <exception>

namespace brisel::daemon {

namespace {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string outcome_text(const std::optional<std::string>& error) {
  return error ? "Err(" + quoted(*error) + ")" : "Ok(())";
}

std::string service_end_line(const ServiceEnd& end) {
  if (end.task_failure)
    return "[briseld] Independent service task failed; local memory remains available: " + *end.task_failure + "\n";
  return "[briseld] " + end.name + " domain stopped, local memory remains available: " + outcome_text(end.error) +
         "\n";
}

ServiceSet::ServiceSet(std::function<void(const ServiceEnd&)> on_end) : on_end_(std::move(on_end)) {}

ServiceSet::~ServiceSet() { stop_all(); }

void ServiceSet::start(std::string name, Body body) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back([this, name = std::move(name), body = std::move(body)](std::stop_token stop) {
    ServiceEnd end{name, std::nullopt, std::nullopt};
    try {
      if (auto r = body(stop); !r) end.error = r.error().message;
    } catch (const std::exception& e) {
      end.task_failure = "service " + name + " panicked: " + e.what();
    } catch (...) {
      end.task_failure = "service " + name + " panicked";
    }
    // A service stopped by the daemon's own shutdown is not news.
    if (!stop.stop_requested() || end.error || end.task_failure) on_end_(end);
  });
}

void ServiceSet::stop_all() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace brisel::daemon
