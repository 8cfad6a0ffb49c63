// Fault points of the skill writer ("before_commit", "after_commit"), named by the
// environment variable BRISEL_SKILL_WRITER_FAULT, so tests can check what a crash at
// that point leaves behind. They are live only in builds configured with
// -DBRISEL_WRITER_FAULTS=ON (test builds): in every other build the variable is ignored,
// so nobody can make a shipped engine fail its writes by setting it.
#pragma once

#include "base/result.hpp"

#include <optional>
#include <string_view>

namespace brisel::store {

bool writer_faults_live();
// DB_ERROR "injected writer fault at {point}" when faults are live and the variable
// names this point; success otherwise.
base::Result<void> writer_fault_point(std::string_view point);
// The decision itself, from the variable's value (for tests of the matching rule).
base::Result<void> writer_fault_from(std::optional<std::string_view> value, std::string_view point);

}  // namespace brisel::store
