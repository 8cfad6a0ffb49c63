// The recursive-grep guard over the shell lines agents write.
#include "app/command/grep_guard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace velinto::command {
namespace {

TEST(GrepGuard, CommandLines) {
  const struct {
    const char* line;
    std::optional<std::string> want;
  } cases[] = {
      {"grep -rn needle .", "grep -rn needle ."},
      {"grep -rn --exclude-dir=node_modules needle .", std::nullopt},
      {"grep -rn --exclude-dir node_modules needle .", std::nullopt},
      {"grep -rl foo . --exclude-dir", std::nullopt},
      {"grep -n needle main.c", std::nullopt},
      {"cd src && grep -R 'foo bar' .", "grep -R foo bar ."},
      {"egrep --include='*.txt' -r foo .", "egrep --include='*.txt' -r foo ."},
      {"/usr/bin/grep -r foo .", "/usr/bin/grep -r foo ."},
      {"sudo -u root nice -n 5 grep -r foo /", "grep -r foo /"},
      {"env FOO=1 timeout -s KILL 30 grep -r x .", "grep -r x ."},
      {"PI_ALLOW_RECURSIVE_GREP=1 grep -r foo .", std::nullopt},
      {"env PI_ALLOW_RECURSIVE_GREP=true grep -r foo .", std::nullopt},
      {"grep -e -r foo .", std::nullopt},
      {"grep -- -r .", std::nullopt},
      {"grep -d recurse foo .", "grep -d recurse foo ."},
      {"grep -drecurse foo .", "grep -drecurse foo ."},
      {"grep -m5 -r x .", "grep -m5 -r x ."},
      {"until grep -rq foo .; do sleep 1; done", "grep -rq foo ."},
      {"time grep -r foo . | head", "grep -r foo ."},
      {"grep -r -n -i -w -l foo bar baz", "grep -r -n -i -w -l"},
      {"grep -r", "grep -r"},
      {"grep", std::nullopt},
      {"rg -r foo", std::nullopt},
      {"echo 'grep -r foo .'", std::nullopt},
      {"# grep -r foo .", std::nullopt},
      {"cat <<EOF\ngrep -r foo .\nEOF", std::nullopt},
      {"cat <<-'END' && ls\n\tgrep -r foo .\n\tEND\ngrep -r bar .", "grep -r bar ."},
      {"command -v grep", std::nullopt},
      {"cat <<< foo\ngrep -r x .", "grep -r x ."},
      {"echo a;grep -r x .", "grep -r x ."},
      {"ls |& grep -R y", "grep -R y"},
      {"grep -r \\\n  foo .", "grep -r foo ."},
      {"grep --recursive foo . || grep -r bar .", "grep --recursive foo ."},
      {"rtk proxy grep -r x .", "grep -r x ."},
      {"taskpolicy -c background grep -r x .", "grep -r x ."},
      {"grep --include=*.c -r x .", "grep --include=*.c -r x ."},
      {"grep \"unterminated -r", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(findUnguardedRecursiveGrep(c.line, std::map<std::string, std::string>{{"X", "1"}}), c.want);
  }
}

TEST(GrepGuard, SummaryIsCutAt120Characters) {
  const std::string longPattern(200, 'p');
  auto found = findUnguardedRecursiveGrep("grep -r " + longPattern + " .");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 120u);
}

TEST(GrepGuard, OptOutByEnvironment) {
  const std::string line = "grep -r foo .";
  using Env = std::map<std::string, std::string>;
  EXPECT_EQ(findUnguardedRecursiveGrep(line, Env{{"PI_ALLOW_RECURSIVE_GREP", "true"}}), std::nullopt);
  EXPECT_EQ(findUnguardedRecursiveGrep(line, Env{{"PI_ALLOW_RECURSIVE_GREP", "1"}}), std::nullopt);
  EXPECT_TRUE(findUnguardedRecursiveGrep(line, Env{{"PI_ALLOW_RECURSIVE_GREP", "TRUE"}}));
  EXPECT_TRUE(findUnguardedRecursiveGrep(line, Env{{"PI_ALLOW_RECURSIVE_GREP", "yes"}}));

  ::setenv("PI_ALLOW_RECURSIVE_GREP", "1", 1);
  EXPECT_EQ(findUnguardedRecursiveGrep(line), std::nullopt);
  EXPECT_EQ(findUnguardedRecursiveGrep(line, Env{}), std::nullopt);  // an empty map falls back to the app's
  // A value in the given map wins over the app's, even one that does not opt out.
  EXPECT_TRUE(findUnguardedRecursiveGrep(line, Env{{"PI_ALLOW_RECURSIVE_GREP", "0"}}));
  ::unsetenv("PI_ALLOW_RECURSIVE_GREP");
}

TEST(GrepGuard, RandomAndTruncatedLinesNeverCrash) {
  const std::string seed = "sudo -u r env A=1 timeout -k 3 9 grep -rn --exclude-dir x 'a b' \"c\\\"d\" <<-E\n\tbody\nE\n#c\n|&;()\\";
  for (std::size_t cut = 0; cut <= seed.size(); ++cut) (void)findUnguardedRecursiveGrep(seed.substr(0, cut));
  std::mt19937 random(11);
  const std::string alphabet = "grep -rRd<>|&;()'\"\\\n\t #=ex";
  for (int round = 0; round < 5000; ++round) {
    std::string line;
    for (int i = static_cast<int>(random() % 40); i > 0; --i) line.push_back(alphabet[random() % alphabet.size()]);
    auto found = findUnguardedRecursiveGrep(line);
    if (found) {
      EXPECT_LE(found->size(), 120u);
    }
  }
}

}  // namespace
}  // namespace velinto::command
