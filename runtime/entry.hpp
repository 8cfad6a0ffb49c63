// velinto-rt's process entry: picks the personality from the first argument ("mcp",
// "version", "--help"), and hands every other verb to the command table of cli.cpp.
// Also the small option parser the entry's own commands use.
//
//   auto args = parse_cli_options({"--packs", "core,ops", "--proxy"});
//   args.opt_value("packs");   // "core,ops"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/rt_error.hpp"

namespace velinto_rt {

struct CliArgs {
  std::vector<std::string> positionals;
  // In order of appearance; a name may repeat, and an option may have no value.
  std::vector<std::pair<std::string, std::optional<std::string>>> options;

  // The value of the last option with this name (nothing when that one has no value).
  std::optional<std::string> opt_value(const std::string& name) const;
  bool has_opt(const std::string& name) const;
  Result<std::string> positional_arg(std::size_t index, const std::string& label) const;
  Result<std::string> required_opt(const std::string& name) const;
  Result<std::optional<std::int64_t>> int_opt(const std::string& name) const;
};

CliArgs parse_cli_options(const std::vector<std::string>& args);

std::string version_line();

// Runs one command and returns the process exit status.
int rt_main(const std::vector<std::string>& args);

}  // namespace velinto_rt
