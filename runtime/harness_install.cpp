#include "runtime/harness_install.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "runtime/cli.hpp"
#include "runtime/install.hpp"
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
  p.find_cli = find_harness_cli;
  p.run_cli = [](const fs::path& program, const std::vector<std::string>& args, int seconds) {
    (void)run_harness_cli(program, args, seconds);
  };
  p.plugin_dir = harness_plugin_dir;
  p.install_status = check_install_status;
  p.install = [](const std::string& harness) {
    auto done = install_harness_integration(harness);
    if (done) return std::move(*done);
    return json::object{{"harness", harness},
                        {"error", json::object{{"code", done.error().code}, {"message", done.error().message}}}};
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

int run_uninstall_command(const std::vector<std::string>& args) { return run_install_command("uninstall", args); }

}  // namespace velinto_rt
