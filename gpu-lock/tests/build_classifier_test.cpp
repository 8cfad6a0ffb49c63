#include "gpu-lock/build_classifier.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using gpu_lock::BuildRules;
using gpu_lock::classify_build_segment;

int classify(const std::vector<std::string>& words, BuildRules rules = BuildRules::lock_tool) {
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  return classify_build_segment(argv.data(), static_cast<int>(argv.size()), rules);
}

struct SegmentCase {
  const char* name;
  std::vector<std::string> words;
  int want;
};

// The command lines kestrum-gpu-lock run sees (argv, no shell in between).
const SegmentCase kToolCases[] = {
    // wrappers and assignments
    {"env nice swift build", {"env", "CC=clang", "nice", "-n", "5", "swift", "build", "-c", "release"}, 1},
    {"env -u -i", {"/usr/bin/env", "-u", "HOME", "-i", "X=1", "make"}, 1},
    {"env unknown option is the command", {"env", "-x", "make"}, -1},
    {"assignments only", {"FOO=1", "BAR=2"}, 0},
    {"assignments then make", {"FOO=1", "BAR=2", "make"}, 1},
    {"nice -5", {"nice", "-5", "make"}, 1},
    {"nice -n10", {"nice", "-n10", "make"}, 1},
    {"nice -n without value", {"nice", "-n"}, -1},
    {"time -p", {"time", "-p"}, 0},
    {"time -p make", {"time", "-p", "-l", "make"}, 1},
    {"time -v is the command", {"time", "-v", "make"}, -1},
    {"caffeinate -i -w 123", {"caffeinate", "-i", "-w", "123", "make"}, 1},
    {"taskpolicy -c utility", {"taskpolicy", "-c", "utility", "cargo", "build"}, 1},
    {"xcrun --sdk", {"xcrun", "--sdk", "macosx", "clang", "-c", "x.c"}, 1},
    {"rtk proxy", {"rtk", "proxy", "clang", "-c", "x.c"}, 1},
    {"rtk alone is a command", {"rtk", "clang"}, -1},
    {"nothing", {}, 0},
    // drivers
    {"swift test", {"swift", "test"}, -1},
    {"swift run", {"swift", "run"}, -1},
    {"swift alone", {"swift"}, -1},
    {"swift package", {"swift", "--package-path", "test", "package", "resolve"}, 1},
    {"cargo +nightly build", {"cargo", "+nightly", "build", "--release"}, 1},
    {"cargo -p core check", {"cargo", "-p", "core", "check"}, 1},
    {"cargo bench", {"cargo", "bench"}, -1},
    {"cargo test", {"cargo", "test"}, -1},
    {"cargo alone", {"cargo"}, -1},
    {"make -j 8 all", {"make", "-j", "8", "all"}, 1},
    {"make -j then target", {"make", "-j", "check"}, -1},
    {"make CHECK=1 all", {"make", "CHECK=1", "all"}, 1},
    {"make check", {"make", "check"}, -1},
    {"make run-tests", {"gmake", "run-tests"}, -1},
    {"make -C test-dir", {"make", "-C", "test-dir", "all"}, 1},
    {"cmake --build", {"cmake", "--build", "build"}, 1},
    {"cmake --target tests", {"cmake", "--build", ".", "--target", "tests"}, -1},
    {"cmake folder is not a target", {"cmake", "--build", "build-test"}, 1},
    {"ninja alone", {"ninja"}, 1},
    {"ninja -C build-test", {"ninja", "-C", "build-test"}, -1},
    {"ninja -t targets", {"ninja", "-t", "clean"}, 1},
    {"xcodebuild build", {"xcodebuild", "-scheme", "App", "build"}, 1},
    {"xcodebuild test", {"xcodebuild", "-scheme", "App", "test"}, -1},
    {"gcc", {"/usr/bin/gcc", "-O2", "-c", "a.c"}, 1},
    {"b3sum is a builder here", {"b3sum", "x"}, 1},
    {"npm is unknown to the tool", {"npm", "run", "build"}, -1},
    {"ls -l", {"ls", "-l"}, 0},
    {"program", {"./generate", "--steps", "30"}, -1},
    // shells
    {"bash -lc pipeline", {"bash", "-lc", "cd app && swift build 2>&1 | tee build.log"}, 1},
    {"allowed substitution", {"bash", "-c", "make -j$(sysctl -n hw.ncpu)"}, 1},
    {"other substitution", {"bash", "-c", "swift build $(whoami)"}, -1},
    {"substitution in double quotes", {"bash", "-c", "make \"$(whoami)\""}, -1},
    {"substitution in single quotes is text", {"bash", "-c", "make '$(whoami)'"}, 1},
    {"backquote", {"bash", "-c", "make -j`nproc`"}, -1},
    {"only harmless", {"bash", "-c", "echo done"}, -1},
    {"build then program", {"bash", "-c", "swift build; ./generate"}, -1},
    {"script file", {"bash", "script.sh"}, -1},
    {"word after script", {"bash", "-c", "swift build", "extra"}, -1},
    {"comment", {"bash", "-c", "swift build # then test"}, 1},
    {"only a comment", {"bash", "-c", "# cargo build"}, -1},
    {"empty script", {"sh", "-c", ""}, -1},
    {"interactive shell", {"zsh", "-e"}, -1},
    {"-o pipefail", {"sh", "-o", "pipefail", "-c", "make"}, 1},
    {"+o pipefail", {"sh", "+o", "pipefail", "-c", "make"}, 1},
    {"+x", {"sh", "+x", "-c", "make"}, -1},
    {"redirection target is not a command", {"sh", "-c", "cargo build > ./generate"}, 1},
    {"&> target", {"sh", "-c", "cargo build &> test.log"}, 1},
    {"append target", {"sh", "-c", "cargo build 2>> run.log"}, 1},
    {"background then program", {"sh", "-c", "cargo build & ./run"}, -1},
    {"nested shell", {"bash", "-c", "sh -c 'cargo build'"}, 1},
    {"nested shell running a test", {"bash", "-c", "sh -c 'cargo test'"}, -1},
    {"escaped separator stays in the word", {"sh", "-c", "echo x\\; cargo build"}, -1},
};

TEST(GpuLockClassifier, ToolCommandLines) {
  for (const auto& c : kToolCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.words), c.want);
  }
}

// The native core's entry takes one text; these are the command lines its agent tool
// sees, including the package runners the tool's own tables do not know.
const struct {
  const char* command;
  bool pure;
} kCoreCases[] = {
    {"cargo build --release", true},
    {"cargo +nightly -p foo build", true},
    {"swift build -c release", true},
    {"swift package resolve", true},
    {"swift --target foo build", true},
    {"xcodebuild -scheme App build", true},
    {"make -j 8", true},
    {"make -C build install", true},
    {"cmake --build build", true},
    {"ninja", true},
    {"npm run build", true},
    {"npm exec tsc", true},
    {"yarn tsc", true},
    {"bun x vite build", true},
    {"pnpm --filter web run build", false},
    {"npm run dev", false},
    {"npm", false},
    {"cargo test", false},
    {"cargo", false},
    {"swift test", false},
    {"swift", false},
    {"xcodebuild -scheme App test", false},
    {"make test", false},
    {"make -j8 run-tests", false},
    {"cmake --build build --target unit_tests", false},
    {"ninja -C out check-all", false},
    {"npx tsc", false},
    {"python3 train.py", false},
    {"b3sum file", false},
    {"env FOO=1 cargo build", true},
    {"FOO=1 BAR=2 make", true},
    {"nice -n 10 make", true},
    {"time -p xcodebuild build", true},
    {"caffeinate -i -w 123 make", true},
    {"xcrun --sdk macosx clang -c a.c", true},
    {"rtk proxy cargo build", true},
    {"time -v make", false},
    {"cd app && cargo build", true},
    {"git status && swift build", true},
    {"cd app && cargo test", false},
    {"echo hi; echo there", false},
    {"cargo build && $(whoami)", false},
    {"make -j$(nproc) && echo done", true},
    {"bash -lc 'cd x && make -j$(sysctl -n hw.ncpu)'", true},
    {"bash -c make extra", false},
    {"sh -c 'make; python3 train.py'", true},
    {"cargo build > log.txt && echo done", true},
    {"cargo build 2>&1 | tail -5", true},
    {"make `nproc`", true},
    {"ls | wc -l", false},
    {"cargo build &", true},
    {"echo 'a;b'", false},
    {"", false},
};

TEST(GpuLockClassifier, NativeCoreCommandLines) {
  for (const auto& c : kCoreCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(gpu_lock::shell_is_pure_cpu_build(c.command), c.pure);
  }
}

TEST(GpuLockClassifier, RuleSetsDifferOnlyWhereTheirTablesDo) {
  EXPECT_EQ(classify({"swift", "--target", "foo", "build"}, BuildRules::lock_tool), -1);
  EXPECT_EQ(classify({"swift", "--target", "foo", "build"}, BuildRules::native_core), 1);
  EXPECT_EQ(classify({"tsc"}, BuildRules::lock_tool), -1);
  EXPECT_EQ(classify({"tsc"}, BuildRules::native_core), 1);
  EXPECT_EQ(classify({"python3", "x.py"}, BuildRules::lock_tool), -1);
  EXPECT_EQ(classify({"python3", "x.py"}, BuildRules::native_core), 0);
  EXPECT_EQ(classify({"shasum", "f"}, BuildRules::native_core), -1);
}

TEST(GpuLockClassifier, Helpers) {
  EXPECT_TRUE(gpu_lock::has_exec_target_keyword("Run-Tests"));
  EXPECT_TRUE(gpu_lock::has_exec_target_keyword("preCHECK"));
  EXPECT_FALSE(gpu_lock::has_exec_target_keyword("all"));
  EXPECT_TRUE(gpu_lock::is_env_assignment("_A1="));
  EXPECT_FALSE(gpu_lock::is_env_assignment("1A=x"));
  EXPECT_FALSE(gpu_lock::is_env_assignment("A-B=x"));
  EXPECT_FALSE(gpu_lock::is_env_assignment("AB"));
  EXPECT_FALSE(gpu_lock::is_env_assignment(nullptr));
  EXPECT_TRUE(gpu_lock::script_name_is_build("Build:Prod"));
  EXPECT_TRUE(gpu_lock::script_name_is_build("dist"));
  EXPECT_FALSE(gpu_lock::script_name_is_build("dev"));
  EXPECT_FALSE(gpu_lock::script_name_is_build(nullptr));
  // Only the first 255 bytes of a script name count.
  EXPECT_FALSE(gpu_lock::script_name_is_build((std::string(255, 'a') + "build").c_str()));
  EXPECT_EQ(gpu_lock::split_command_words("a 'b c'\"\" d&>e f&g|h;i"),
            (std::vector<std::string>{"a", "b c", "d&>e", "f", "g", "h", "i"}));
}

TEST(GpuLockClassifier, NestedScriptsAreFollowed) {
  // Each level wraps the previous script in `sh -c "..."` with escaped quotes.
  std::string script = "cargo build";
  for (int i = 0; i < 3; ++i) {
    std::string escaped;
    for (char c : script) {
      if (c == '\\' || c == '"' || c == '$' || c == '`') escaped += '\\';
      escaped += c;
    }
    script = "sh -c \"" + escaped + "\"";
  }
  EXPECT_EQ(gpu_lock::classify_inline_script(script), 1);
  EXPECT_EQ(gpu_lock::classify_inline_script(script + "; ./gen"), -1);
}

TEST(GpuLockClassifier, RandomAndTruncatedScriptsNeverCrash) {
  const std::string seeds[] = {
      "bash -lc 'cd app && swift build 2>&1 | tee build.log'",
      "make -j$(sysctl -n hw.ncpu) && echo \"done\" # ok",
      "a\\ b 'c\"d' \"e'f\" 2>&- >>x <<y &>z |& || && ; \n",
      "sh -c \"sh -c 'make $(nproc)'\"",
  };
  const char alphabet[] = " \t\r\n;|&<>#'\"\\$()`-+=cmakeshbuild0123456789";
  std::mt19937 rng(12345);
  auto check = [](const std::string& text) {
    int r = gpu_lock::classify_inline_script(text);
    EXPECT_TRUE(r == 1 || r == -1) << text;
    (void)gpu_lock::shell_is_pure_cpu_build(text);
    (void)gpu_lock::split_command_words(text.c_str());
    std::vector<std::string> words = {"bash", "-c", text};
    int s = classify(words, BuildRules::native_core);
    EXPECT_TRUE(s >= -1 && s <= 1);
  };
  for (const auto& seed : seeds) {
    for (size_t cut = 0; cut <= seed.size(); ++cut) check(seed.substr(0, cut));
  }
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    size_t length = rng() % 40;
    for (size_t i = 0; i < length; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
    check(text);
  }
}

}  // namespace
