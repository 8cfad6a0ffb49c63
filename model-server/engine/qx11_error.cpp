#include "model-server/engine/qx11_error.hpp"

#include <cstdio>
#include <cstdlib>

namespace qx11 {
namespace {
std::string line_of(const std::string& prefix, const std::string& message, const std::string& detail) {
  std::string out = prefix + ": " + message;
  if (!detail.empty()) out += " (" + detail + ")";
  return out;
}
}  // namespace

Qx11Error::Qx11Error(std::string prefix, std::string message, std::string detail)
    : std::runtime_error(line_of(prefix, message, detail)),
      prefix_(std::move(prefix)),
      message_(std::move(message)),
      detail_(std::move(detail)) {}

void qx11Fail(const char* prefix, const std::string& message) { throw Qx11Error(prefix, message); }

void qx11Fail(const char* prefix, const std::string& message, const std::string& detail) {
  throw Qx11Error(prefix, message, detail);
}

void qx11DieOnError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Qx11Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    std::exit(1);
  }
}

}  // namespace qx11
