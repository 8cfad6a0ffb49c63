#include "engine/store/writer_fault.hpp"

#include <cstdlib>
#include <string>

namespace brisel::store {

bool writer_faults_live() {
#if defined(BRISEL_WRITER_FAULTS)
  return true;
#else
  return false;
#endif
}

base::Result<void> writer_fault_from(std::optional<std::string_view> value, std::string_view point) {
  if (value && *value == point) return base::Error{"DB_ERROR", "injected writer fault at " + std::string(point)};
  return {};
}

base::Result<void> writer_fault_point(std::string_view point) {
  if (!writer_faults_live()) return {};
  const char* v = std::getenv("BRISEL_SKILL_WRITER_FAULT");
  return writer_fault_from(v ? std::optional<std::string_view>(v) : std::nullopt, point);
}

}  // namespace brisel::store
