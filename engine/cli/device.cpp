#include "engine/cli/device.hpp"

#include "base/utf8.hpp"

#include <cstdlib>

namespace brisel::cli {

std::string resolve_device() {
  if (const char* d = std::getenv("BRISEL_DEVICE"); d && base::utf8::is_valid(d)) return d;
  if (const char* u = std::getenv("USER")) return u;
  return "local-surface";
}

}  // namespace brisel::cli
