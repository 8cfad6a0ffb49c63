#include "launch.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace velinto::shell {
namespace {

constexpr std::array<std::string_view, 7> kTargets = {"native", "pi", "antigravity", "claude", "codex", "cursor", "opencode"};
constexpr std::array<std::string_view, 9> kHarnessKinds = {"antigravity", "ostrel", "openclaw", "claude", "codex",
                                                            "cursor", "grok", "opencode", "zeroclaw"};

}  // namespace

LaunchChoice chooseLaunch(const std::vector<std::string>& argv) {
  LaunchChoice choice;
  if (argv.size() < 2) return choice;
  std::vector<std::string> rest(argv.begin() + 2, argv.end());
  if (argv[1] == "--control") return {LaunchChoice::Mode::control, std::move(rest)};
  if (argv[1] == "--port") {
    // The target is checked first, before the source kind is looked at.
    if (rest.size() == 3 && isTransferTarget(rest[2])) return {LaunchChoice::Mode::port, std::move(rest)};
    return {LaunchChoice::Mode::portUsage, std::move(rest)};
  }
  return choice;
}

bool isTransferTarget(const std::string& name) {
  return std::find(kTargets.begin(), kTargets.end(), name) != kTargets.end();
}

std::optional<std::string> harnessKindOfSource(const std::string& source) {
  std::string kind = source == "agy" ? "antigravity" : source;
  if (std::find(kHarnessKinds.begin(), kHarnessKinds.end(), kind) == kHarnessKinds.end()) return std::nullopt;
  return kind;
}

std::optional<std::string> unknownSourceKindMessage(const std::string& source) {
  if (source == "pi" || harnessKindOfSource(source)) return std::nullopt;
  return "Unknown session kind: " + source + ".";
}

std::optional<std::string> missingDisplayMessage(const std::function<std::optional<std::string>(const char*)>& env) {
  auto set = [&](const char* name) {
    auto v = env(name);
    return v && !v->empty();
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) return std::nullopt;
  return "velinto: no display to open its window on (DISPLAY and WAYLAND_DISPLAY are unset); "
         "run it on a desktop, or under a virtual display with `xvfb-run -a scripts/run velinto`.";
}

}  // namespace velinto::shell
