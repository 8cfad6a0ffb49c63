// Installing the app's copy of the real kestrum-gpu-lock into a fresh home folder.
#include "app/command/command_failure.hpp"
#include "app/workspace/gpu_lock_installer.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velinto::workspace::testing {
namespace {

namespace fs = std::filesystem;
using State = GpuLockInstaller::State;

TEST(GpuLockInstaller, StatesInstallAndReplace) {
  base::testing::ScopedTempDir home("gpu-lock-install");
  const fs::path appCopy = fs::path(VELINTO_BIN_DIR) / "kestrum-gpu-lock";
  ASSERT_TRUE(fs::exists(appCopy));
  const fs::path target = home.path() / ".local/bin/kestrum-gpu-lock";
  auto state = [&] { return GpuLockInstaller::state(appCopy, target); };
  auto install = [&] { GpuLockInstaller::install(appCopy, target); };
  EXPECT_EQ(state(), State::missing);

  install();  // creates ~/.local/bin
  EXPECT_EQ(state(), State::current);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The installed tool is the real one and runs.
  EXPECT_EQ(std::system((target.string() + " --help >/dev/null 2>&1").c_str()), 0);

  // A different file, then one without the executable bit: replaced whole each time.
  base::testing::write_file(target, "#!/bin/sh\necho old\n");
  EXPECT_EQ(state(), State::different);
  ::chmod(target.c_str(), 0644);
  EXPECT_EQ(state(), State::missing);
  install();
  install();
  EXPECT_EQ(state(), State::current);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kestrum-gpu-lock"});  // no temporary copy left

  // Without a copy of its own the app cannot install.
  EXPECT_EQ(GpuLockInstaller::state(std::nullopt, target), State::unavailable);
  try {
    GpuLockInstaller::install(std::nullopt, target);
    ADD_FAILURE() << "installed without a copy";
  } catch (const command::CommandFailure& f) {
    EXPECT_STREQ(f.what(), "This build has no bundled kestrum-gpu-lock.");
  }
  EXPECT_EQ(state(), State::current);  // the installed file was left alone

  // A target folder that cannot be written: the file system's error, nothing left over.
  const fs::path locked = home.path() / "locked";
  fs::create_directories(locked / ".local/bin");
  ::chmod((locked / ".local/bin").c_str(), 0555);
  if (::access((locked / ".local/bin").c_str(), W_OK) != 0) {
    EXPECT_THROW(GpuLockInstaller::install(appCopy, locked / ".local/bin/kestrum-gpu-lock"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(locked / ".local/bin"));
  }
  ::chmod((locked / ".local/bin").c_str(), 0755);
}

}  // namespace
}  // namespace velinto::workspace::testing
