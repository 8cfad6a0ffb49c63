// A "pi" for terminal tabs in tests: the tab starts it with the host's own arguments, and
// it runs the real Pi agent of the test peers with their offline environment (scripted
// model endpoint, throw-away agent folder).
#pragma once

#include "testing/peers/peers.hpp"

#include <filesystem>
#include <fstream>

namespace velinto::terminal::testing {

inline std::filesystem::path writePiWrapper(const testbed::peers::AgentSetup& setup, const std::filesystem::path& wrapper) {
  std::ofstream(setup.config_dir / "settings.json") << R"({"defaultProvider":"fake","defaultModel":"fake-model"})";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\n";
    for (const auto& [name, value] : setup.env)
      if (name != "PATH") w << "export " << name << "='" << value << "'\n";
    w << "cd '" << setup.workdir.string() << "' || exit 1\nexec";
    for (const auto& part : setup.command) w << " '" << part << "'";
    w << " \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  return wrapper;
}

}  // namespace velinto::terminal::testing
