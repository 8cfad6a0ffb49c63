#include "runtime/harness_install.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "runtime/cli.hpp"
#include "runtime/paths.hpp"
#include "runtime/personas.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;

const char* const kHarnessNames[5] = {"claude", "codex", "cursor", "agy", "pi"};
const char* const kRuntimePluginId = "kestrum@kestrum-runtime";

fs::path rt_state_path(const std::string& harness) {
  return runtime_state_dir() / "installs" / (harness + ".json");
}

HarnessPlaces default_harness_places() {
  HarnessPlaces p;
  p.find_cli = [](const std::string& harness) -> std::optional<fs::path> {
    std::string var = "VELINTO_RT_";
    for (char c : harness) var.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    var += "_CLI";
    const char* v = std::getenv(var.c_str());
    struct stat st {};
    if (v && *v && ::stat(v, &st) == 0 && S_ISREG(st.st_mode)) return fs::path(v);
    return std::nullopt;
  };
  p.run_cli = [](const fs::path& program, const std::vector<std::string>& args, int seconds) {
    (void)run_command_with_timeout({program.string(), args, std::nullopt, std::nullopt}, std::nullopt,
                                   std::chrono::seconds(seconds));
  };
  // Where each harness keeps plug-ins is the installer's knowledge; without it nothing
  // outside the runtime's own state folder is ever deleted.
  p.plugin_dir = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };
  p.install_status = [](const std::string& harness) {
    json::object s;
    struct stat st {};
    s["receipt"] = ::stat(rt_state_path(harness).c_str(), &st) == 0;
    return s;
  };
  p.install = [](const std::string& harness) {
    json::object item;
    item["harness"] = harness;
    item["ok"] = false;
    item["error"] = json::object{{"code", "not_built"}, {"message", "harness installation comes with the runtime's full command line"}};
    return item;
  };
  return p;
}

std::vector<json::object> harness_install_results(const std::string& target,
                                                  const std::string& verb,
                                                  const HarnessPlaces& places) {
  std::vector<json::object> out;
  for (const char* name_c : kHarnessNames) {
    std::string name = name_c;
    if (target != "all" && target != name) continue;
    if (target == "all" && verb != "uninstall" && !places.find_cli(name)) continue;
    if (verb == "install") {
      out.push_back(places.install(name));
      continue;
    }
    auto cli = places.find_cli(name);
    std::error_code ec;
    fs::path plugins = runtime_state_dir() / "plugins";
    if (name == "claude") {
      if (cli) {
        places.run_cli(*cli, {"plugin", "uninstall", kRuntimePluginId}, 60);
        places.run_cli(*cli, {"plugin", "marketplace", "remove", "kestrum-runtime"}, 60);
      }
      fs::remove_all(plugins / "claude", ec);
    } else if (name == "codex") {
      if (cli) {
        places.run_cli(*cli, {"plugin", "remove", kRuntimePluginId}, 60);
        places.run_cli(*cli, {"plugin", "marketplace", "remove", "kestrum-runtime"}, 60);
        const char* home = std::getenv("HOME");
        remove_generated_personas(fs::path(home ? home : "/") / ".codex" / "agents");
      }
      fs::remove_all(plugins / "codex", ec);
    } else if (auto dir = places.plugin_dir(name)) {
      if (name == "pi") {
        fs::remove(*dir, ec);
      } else {
        fs::remove_all(*dir, ec);
      }
    }
    fs::remove(rt_state_path(name), ec);
    json::object item;
    item["harness"] = name;
    item["installed"] = false;
    item["status"] = places.install_status(name);
    out.push_back(std::move(item));
  }
  return out;
}

int run_uninstall_command(const std::vector<std::string>& args) {
  std::string target = args.empty() ? "all" : args[0];
  bool known = target == "all";
  for (const char* h : kHarnessNames) known = known || target == h;
  if (!known)
    return print_command_result(rt_error("usage", "velinto-rt <install|uninstall|status|sync> [harness|all]"));
  json::array items;
  for (auto& item : harness_install_results(target, "uninstall", default_harness_places()))
    items.push_back(std::move(item));
  return print_command_result(json::value(json::object{{"results", std::move(items)}}));
}

}  // namespace velinto_rt
