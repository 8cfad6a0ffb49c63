// `brisel doctor [--daemon [ADDR]] [--quenchet]`: checks the store (WAL journal, integrity,
// row counts, disk footprint), optionally the daemon's health, and the device's identity
// keys, and prints one report (text, or one JSON object with --json).
#pragma once

#include "engine/cli/dispatch.hpp"

#include <string>
#include <vector>

namespace brisel::cli {

// Returns the exit status; failures print their own lines and "Error: ..." at the end.
int run_doctor(const GlobalOptions& global, const std::vector<std::string>& words);
std::string doctor_help();

}  // namespace brisel::cli
