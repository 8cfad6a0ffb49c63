// Runs this test program again inside a private D-Bus session with an unlocked
// gnome-keyring, so tests of the Secret Service path touch a real keyring and never the
// user's own. The inner run sets VELINTO_KEYRING_SESSION; the outer test checks that the
// inner tests passed.
//
//   TEST(SecretService, RealKeyringDaemon) {
//     if (std::getenv("VELINTO_KEYRING_SESSION")) GTEST_SKIP();
//     expectPassedInsideKeyringSession("SecretServiceInside.*", "keyring-home");
//   }
#pragma once

#include "app/command/command_failure.hpp"
#include "app/command/command_runner.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velinto::settings::testing {

inline void expectPassedInsideKeyringSession(const std::string& gtestFilter, const char* homeLabel) {
  namespace fs = std::filesystem;
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool"})
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: run scripts/bootstrap (gnome-keyring, libsecret-tools, dbus)";
  base::testing::ScopedTempDir home(homeLabel);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string script =
      "printf 'velinto-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "VELINTO_KEYRING_SESSION=1 exec \"$0\" --gtest_filter=" + gtestFilter;
  std::string out;
  try {
    out = command::run("/usr/bin/dbus-run-session", {"--", "/bin/sh", "-c", script, self},
                       {.timeout = 60,
                        .environment = command::Environment{{"PATH", "/usr/bin:/bin"},
                                                            {"HOME", home.path().string()},
                                                            {"XDG_DATA_HOME", (home.path() / "data").string()},
                                                            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                                            {"XDG_RUNTIME_DIR", home.path().string()}},
                        .retainFailureOutput = false});
  } catch (const command::CommandExitFailure& f) {
    FAIL() << f.message() << "\n" << f.stdoutBytes;
  }
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace velinto::settings::testing
