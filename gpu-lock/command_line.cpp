#include "gpu-lock/command_line.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace gpu_lock {
namespace {

// Every option takes one value; the parser accepts any of them with any subcommand.
struct OptionSpec {
  std::string_view name;
  std::string_view value;  // as the usage shows it
};
constexpr OptionSpec kOptions[] = {
    {"--timeout", "<secs>"}, {"--max-run", "<secs>"}, {"--lock", "<path>"}, {"--receipt", "<path>"}};

struct SubcommandSpec {
  std::string_view name;
  std::vector<std::string_view> options;  // shown in the usage, in this order
  bool takes_command;
};
const SubcommandSpec kSubcommands[] = {
    {"run", {"--timeout", "--max-run", "--lock", "--receipt"}, true},
    {"status", {"--lock"}, false},
    {"wait", {"--timeout", "--lock"}, false},
};

bool is_option(std::string_view arg) {
  for (const auto& o : kOptions)
    if (o.name == arg) return true;
  return false;
}

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

bool is_known_subcommand(std::string_view name) {
  if (name == "--status") return true;
  for (const auto& s : kSubcommands)
    if (s.name == name) return true;
  return false;
}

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
  if (is_help(out.subcommand)) {
    result.error = ParseError::help;
    return result;
  }
  int i = 2;
  while (i < argc) {
    std::string_view arg = argv[i];
    if (is_help(arg)) {
      result.error = ParseError::help;
      return result;
    }
    if (is_option(arg) && i + 1 < argc) {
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
  const std::string p = program != nullptr ? program : "kestrum-gpu-lock";
  std::string text = "Usage:\n";
  for (const auto& sub : kSubcommands) {
    text += "  " + p + " " + std::string(sub.name);
    for (std::string_view name : sub.options)
      for (const auto& o : kOptions)
        if (o.name == name) text += " [" + std::string(o.name) + " " + std::string(o.value) + "]";
    if (sub.takes_command) text += " [--] <cmd...>";
    text += "\n";
  }
  return text;
}

}  // namespace gpu_lock
