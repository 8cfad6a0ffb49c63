#include "gpu-lock/command_line.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace gpu_lock {

std::optional<double> parse_seconds(std::string_view text) {
  // A unit suffix or a typo ("5m", "1h", "abc") must not quietly turn into another
  // number of seconds: a wrong --max-run would kill a long job early.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || *end != '\0' || std::isnan(value)) return std::nullopt;
  if (copy.find_first_of("xXpP") != std::string::npos) return std::nullopt;  // no hex floats
  return value;
}

ParseResult parse_command_line(int argc, const char* const* argv, Invocation& out) {
  ParseResult result;
  if (argc < 2) {
    result.error = ParseError::no_subcommand;
    return result;
  }
  out.subcommand = argv[1];
  int i = 2;
  while (i < argc) {
    std::string_view arg = argv[i];
    bool takes_value = arg == "--timeout" || arg == "--max-run" || arg == "--lock" || arg == "--receipt";
    if (takes_value && i + 1 < argc) {
      std::string_view value = argv[i + 1];
      if (arg == "--lock") {
        out.lock_option = value;
      } else if (arg == "--receipt") {
        out.receipt_path = value;
      } else {
        auto seconds = parse_seconds(value);
        if (!seconds) {
          result.error = ParseError::bad_seconds;
          result.option = arg;
          result.argument = value;
          return result;
        }
        (arg == "--timeout" ? out.timeout_seconds : out.max_run_seconds) = *seconds;
      }
      i += 2;
      continue;
    }
    if (arg == "--") {
      ++i;
      break;
    }
    if (!arg.empty() && arg[0] == '-') {
      result.error = ParseError::unknown_option;
      result.argument = arg;
      return result;
    }
    break;
  }
  for (; i < argc; ++i) out.command.emplace_back(argv[i]);
  return result;
}

std::string usage_text(const char* program) {
  std::string p = program != nullptr ? program : "kestrum-gpu-lock";
  return "Usage:\n  " + p +
         " run [--timeout <secs>] [--max-run <secs>] [--lock <path>] [--receipt <path>] [--] <cmd...>\n  " + p +
         " status [--lock <path>]\n  " + p + " wait [--timeout <secs>] [--lock <path>]\n";
}

}  // namespace gpu_lock
