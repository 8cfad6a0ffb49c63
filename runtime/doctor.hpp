// `velinto-rt doctor`: inspects the runtime's state and its installation and reports each
// finding as a named check {"name","ok","detail"}. It changes nothing, except that
// `--fix` removes the registry's threads of bridge turns that are gone.
//
//   json::object report = run_runtime_doctor(std::nullopt, false);  // {"ok":..,"checks":[..]}
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

json::object run_runtime_doctor(const std::optional<std::string>& specs_dir, bool fix);

// One text line per check: "ok  " or "FAIL", the name padded to 18, the detail's JSON.
std::string render_doctor_text(const json::object& report);

// Where a desktop app install keeps its copy of the runtime, in the order they are tried.
std::vector<std::filesystem::path> embedded_runtime_candidates();

// `velinto-rt doctor [--specs DIR] [--fix] [--json]`; returns the exit status.
int run_doctor_command(const std::vector<std::string>& args);

}  // namespace velinto_rt
