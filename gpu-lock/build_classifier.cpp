#include "gpu-lock/build_classifier.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace gpu_lock {
namespace {

// Nested "sh -c" scripts are followed this deep; anything deeper is treated as needing
// the lock rather than risking the stack on a crafted command line.
constexpr int kMaxScriptDepth = 32;

constexpr std::string_view kPureBuildersCommon[] = {
    "xcodegen", "swiftc",   "clang",  "clang++", "gcc",     "g++",
    "cc",       "c++",      "ld",     "ar",      "ranlib",  "libtool",
    "install_name_tool",    "codesign", "lipo",  "dsymutil", "strip",
    "actool",   "ibtool",   "momc",   "metal",   "metallib", "ditto",
    "hdiutil",  "pkgbuild", "productbuild"};
constexpr std::string_view kPureBuildersToolOnly[] = {"b3sum", "shasum"};
constexpr std::string_view kPureBuildersCoreOnly[] = {"tsc", "tsgo", "esbuild",
                                                      "swc", "rollup", "vite"};

constexpr std::string_view kHarmlessCommon[] = {
    "cd",    "export", "unset", "set",  "mkdir",   "rm",      "rmdir",   "cp",
    "mv",    "ln",     "install", "chmod", "touch", "echo",  "printf",  "true",
    "false", "exit",   "tee",   "tail", "head",    "cat",     "rg",      "grep",
    "sed",   "awk",    "wc",    "sort", "uniq",    "tr",      "cut",     "ls",
    "stat",  "otool",  "nm",    "strings", "file", "cmp",     "diff",    "pwd",
    "date",  "uname",  "sw_vers", "which", "command", "git"};
constexpr std::string_view kHarmlessCoreOnly[] = {"node", "npx", "python3"};

constexpr std::string_view kExecKeywords[] = {"test",  "run",    "bench",  "eval", "probe",
                                              "doctor", "parity", "verify", "check"};

constexpr std::string_view kScriptBuildTokens[] = {"build", "compile", "typecheck", "type-check",
                                                   "tsc",   "bundle",  "bdist",     "dist"};

constexpr std::string_view kAllowedSubstitutions[] = {"sysctl",   "nproc", "pwd", "dirname",
                                                      "basename", "git ",  "xcrun "};

constexpr std::string_view kSwiftValueOptions[] = {
    "--package-path", "--scratch-path", "--build-path", "-c",      "--configuration",
    "--triple",       "--sdk",          "-Xcc",         "-Xswiftc", "-Xlinker"};
constexpr std::string_view kCargoValueOptions[] = {"--manifest-path", "--target-dir", "--target",
                                                   "--profile",       "--features",   "-p",
                                                   "--package",       "--bin",        "-j"};
constexpr std::string_view kCargoBuildCommands[] = {"build", "b",        "check", "c",
                                                    "clippy", "fmt",     "clean", "fetch",
                                                    "metadata", "doc",   "tree"};
constexpr std::string_view kMakeValueOptions[] = {"-f", "-C", "--directory", "--file",
                                                  "-I", "-W", "-o"};

template <size_t N>
bool contains(const std::string_view (&table)[N], std::string_view name) {
  return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

bool starts_with_dash(const char* w) { return w[0] == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ignoring_case(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

int classify_segment(const char* const* words, int count, BuildRules rules, int depth);
int classify_script(std::string_view script, BuildRules rules, int depth);

// Walks the words after a build driver and returns the first that is not an option,
// skipping the value of any option in `value_options`; nullptr when there is none.
template <size_t N>
const char* find_subcommand(const char* const* words, int count, int start,
                            const std::string_view (&value_options)[N], bool skip_toolchain,
                            bool swift_target) {
  for (int j = start; j < count;) {
    const char* w = words[j];
    if (skip_toolchain && w[0] == '+') { ++j; continue; }
    if (contains(value_options, w) || (swift_target && std::strcmp(w, "--target") == 0)) {
      j += 2;
      continue;
    }
    if (starts_with_dash(w)) { ++j; continue; }
    return w;
  }
  return nullptr;
}

int classify_make(const char* const* words, int count, int start) {
  for (int j = start; j < count;) {
    const char* w = words[j];
    if (contains(kMakeValueOptions, w)) { j += 2; continue; }
    if (std::strcmp(w, "-j") == 0 || std::strcmp(w, "-l") == 0) {
      j += (j + 1 < count && is_digit(words[j + 1][0])) ? 2 : 1;
      continue;
    }
    if (starts_with_dash(w) || is_env_assignment(w)) { ++j; continue; }
    if (has_exec_target_keyword(w)) return kNeedsLock;
    ++j;
  }
  return kPureBuild;
}

int classify_cmake_or_ninja(const char* const* words, int count, int start, bool ninja) {
  for (int j = start; j < count;) {
    const char* w = words[j];
    if ((std::strcmp(w, "--target") == 0 || std::strcmp(w, "-t") == 0) && j + 1 < count) {
      if (has_exec_target_keyword(words[j + 1])) return kNeedsLock;
      j += 2;
      continue;
    }
    if (ninja && !starts_with_dash(w) && has_exec_target_keyword(w)) return kNeedsLock;
    ++j;
  }
  return kPureBuild;
}

// Only "shell [options] -<cluster ending in c> <script>" is looked into; a script file,
// an interactive shell or any word after the script needs the lock.
int classify_shell(const char* const* words, int count, int start, BuildRules rules, int depth) {
  for (int j = start; j < count;) {
    const char* w = words[j];
    if (w[0] == '+') {
      if (std::strcmp(w, "+o") == 0 && j + 1 < count) { j += 2; continue; }
      return kNeedsLock;
    }
    if (!starts_with_dash(w)) return kNeedsLock;
    if (std::strcmp(w, "-o") == 0 && j + 1 < count) { j += 2; continue; }
    size_t len = std::strlen(w);
    if (len >= 2 && w[len - 1] == 'c' && j == count - 2) {
      return classify_script(words[count - 1], rules, depth + 1);
    }
    ++j;
  }
  return kNeedsLock;
}

int classify_package_runner(const char* const* words, int count, int start, BuildRules rules) {
  int j = start;
  while (j < count && starts_with_dash(words[j])) ++j;
  if (j >= count) return kNeedsLock;
  std::string_view verb = words[j];
  if (verb == "exec" || verb == "x") {
    if (j + 1 >= count) return kNeedsLock;
    return is_pure_builder(path_basename(words[j + 1]), rules) ? kPureBuild : kNeedsLock;
  }
  if (verb == "run" || verb == "run-script") {
    for (int k = j + 1; k < count;) {
      const char* w = words[k];
      if (std::strcmp(w, "--prefix") == 0 || std::strcmp(w, "-C") == 0) { k += 2; continue; }
      if (starts_with_dash(w)) { ++k; continue; }
      return script_name_is_build(w) ? kPureBuild : kNeedsLock;
    }
    return kNeedsLock;
  }
  return is_pure_builder(verb, rules) ? kPureBuild : kNeedsLock;
}

// Skips wrappers ("env", "nice", "time", ...) and assignments; returns the index of the
// command word, or `count` when only wrappers were there.
int skip_wrappers(const char* const* words, int count) {
  int i = 0;
  while (i < count) {
    const char* w = words[i];
    std::string_view base = path_basename(w);
    if (is_env_assignment(w)) {
      ++i;
    } else if (base == "env") {
      ++i;
      while (i < count) {
        if (std::strcmp(words[i], "-u") == 0) i += (i + 1 < count) ? 2 : 1;
        else if (std::strcmp(words[i], "-i") == 0 || is_env_assignment(words[i])) ++i;
        else break;
      }
    } else if (base == "nice") {
      ++i;
      if (i < count && starts_with_dash(words[i])) {
        const char* o = words[i];
        if (std::strcmp(o, "-n") == 0 && i + 1 < count) i += 2;
        else if (o[1] == 'n' && is_digit(o[2])) ++i;
        else if (is_digit(o[1])) ++i;
      }
    } else if (base == "caffeinate" || base == "taskpolicy") {
      const char* value_option = base == "caffeinate" ? "-w" : "-c";
      const char* other_value_option = base == "caffeinate" ? "-t" : "-c";
      ++i;
      while (i < count && starts_with_dash(words[i])) {
        bool takes_value = std::strcmp(words[i], value_option) == 0 ||
                           std::strcmp(words[i], other_value_option) == 0;
        i += (takes_value && i + 1 < count) ? 2 : 1;
      }
    } else if (base == "time") {
      ++i;
      while (i < count && (std::strcmp(words[i], "-p") == 0 || std::strcmp(words[i], "-l") == 0)) ++i;
    } else if (base == "xcrun") {
      ++i;
      while (i + 1 < count && (std::strcmp(words[i], "--sdk") == 0 || std::strcmp(words[i], "-sdk") == 0)) {
        i += 2;
      }
    } else if (base == "rtk" && i + 1 < count &&
               (std::strcmp(words[i + 1], "bypass") == 0 || std::strcmp(words[i + 1], "proxy") == 0)) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

int classify_segment(const char* const* words, int count, BuildRules rules, int depth) {
  if (words == nullptr || count < 1) return kNeutral;
  if (depth > kMaxScriptDepth) return kNeedsLock;
  int i = skip_wrappers(words, count);
  if (i >= count) return kNeutral;

  std::string_view base = path_basename(words[i]);
  int next = i + 1;
  bool core = rules == BuildRules::native_core;
  if (base == "sh" || base == "bash" || base == "zsh") {
    return classify_shell(words, count, next, rules, depth);
  }
  if (base == "xcodebuild") {
    for (int j = next; j < count; ++j) {
      if (std::strcmp(words[j], "test") == 0 || std::strcmp(words[j], "test-without-building") == 0) {
        return kNeedsLock;
      }
    }
    return kPureBuild;
  }
  if (base == "swift") {
    const char* sub = find_subcommand(words, count, next, kSwiftValueOptions, false, core);
    if (sub == nullptr) return kNeedsLock;
    return (std::strcmp(sub, "build") == 0 || std::strcmp(sub, "package") == 0) ? kPureBuild : kNeedsLock;
  }
  if (base == "cargo") {
    const char* sub = find_subcommand(words, count, next, kCargoValueOptions, true, false);
    if (sub == nullptr) return kNeedsLock;
    return contains(kCargoBuildCommands, sub) ? kPureBuild : kNeedsLock;
  }
  if (base == "make" || base == "gmake") return classify_make(words, count, next);
  if (base == "cmake" || base == "ninja") return classify_cmake_or_ninja(words, count, next, base == "ninja");
  if (core && (base == "npm" || base == "pnpm" || base == "yarn" || base == "bun")) {
    return classify_package_runner(words, count, next, rules);
  }
  if (is_pure_builder(base, rules)) return kPureBuild;
  if (is_harmless_command(base, rules)) return kNeutral;
  return kNeedsLock;
}

// A backquote, or "$(" that does not start one of a few harmless look-ups, could run
// anything, so the script needs the lock. Double quotes give no protection.
bool has_unsafe_substitution(std::string_view s) {
  bool single_quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (single_quoted) {
      if (c == '\'') single_quoted = false;
      continue;
    }
    if (c == '\\') { ++i; continue; }
    if (c == '\'') { single_quoted = true; continue; }
    if (c == '`') return true;
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '(') {
      size_t j = i + 2;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      std::string_view rest = s.substr(j);
      bool allowed = std::any_of(std::begin(kAllowedSubstitutions), std::end(kAllowedSubstitutions),
                                 [&](std::string_view p) { return rest.substr(0, p.size()) == p; });
      if (!allowed) return true;
    }
  }
  return false;
}

bool ends_word(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '&' || c == ';' || c == '<' ||
         c == '>' || c == '|';
}

// Reads one word of a script starting at `i`, removing quotes and backslashes; a
// "$( ... )" group stays inside the word.
std::string read_script_word(std::string_view s, size_t& i) {
  std::string word;
  bool single_quoted = false, double_quoted = false;
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (!single_quoted && !double_quoted && depth == 0 && ends_word(c)) break;
    if (c == '\\' && !single_quoted) {
      if (i + 1 < s.size()) { word += s[i + 1]; i += 2; }
      else { word += c; ++i; }
      continue;
    }
    if (c == '\'' && !double_quoted) { single_quoted = !single_quoted; ++i; continue; }
    if (c == '"' && !single_quoted) { double_quoted = !double_quoted; ++i; continue; }
    if (!single_quoted && c == '$' && i + 1 < s.size() && s[i + 1] == '(') {
      ++depth;
      word += "$(";
      i += 2;
      continue;
    }
    if (!single_quoted && c == ')' && depth > 0) --depth;
    word += c;
    ++i;
  }
  return word;
}

// Splits a script into simple commands and hands each to `on_segment`, which returns
// false to stop early.
template <typename OnSegment>
void for_each_segment(std::string_view s, OnSegment on_segment) {
  std::vector<std::string> words;
  bool skip_next_word = false;  // the next word is a redirection target
  auto end_segment = [&]() {
    skip_next_word = false;
    if (words.empty()) return true;
    bool go_on = on_segment(words);
    words.clear();
    return go_on;
  };
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    char next = i + 1 < n ? s[i + 1] : '\0';
    if (c == ' ' || c == '\t' || c == '\r') { ++i; continue; }
    if (c == '\n' || c == ';') {
      ++i;
      if (!end_segment()) return;
      continue;
    }
    if (c == '|') {
      i += (next == '|' || next == '&') ? 2 : 1;
      if (!end_segment()) return;
      continue;
    }
    if (c == '&' && next != '>') {
      i += next == '&' ? 2 : 1;
      if (!end_segment()) return;
      continue;
    }
    if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
      if (!end_segment()) return;
      continue;
    }
    bool digit_redirect = is_digit(c) && (next == '<' || next == '>');
    if (digit_redirect || c == '<' || c == '>' || c == '&') {  // "&" here is always "&>"
      if (digit_redirect || c == '&') ++i;
      char op = s[i];
      ++i;
      if (i < n && s[i] == op) ++i;  // ">>", "<<", "&>>"
      if (i < n && s[i] == '&') {   // "2>&1", ">&-": a descriptor copy, no target
        ++i;
        while (i < n && (is_digit(s[i]) || s[i] == '-')) ++i;
      } else {
        skip_next_word = true;
      }
      continue;
    }
    std::string word = read_script_word(s, i);
    if (skip_next_word) {
      skip_next_word = false;
    } else {
      words.push_back(std::move(word));
    }
  }
  end_segment();
}

int classify_script(std::string_view script, BuildRules rules, int depth) {
  if (script.empty() || depth > kMaxScriptDepth) return kNeedsLock;
  if (has_unsafe_substitution(script)) return kNeedsLock;
  bool saw_build = false, needs_lock = false;
  std::vector<const char*> argv;
  for_each_segment(script, [&](const std::vector<std::string>& words) {
    argv.clear();
    for (const auto& w : words) argv.push_back(w.c_str());
    int r = classify_segment(argv.data(), static_cast<int>(argv.size()), rules, depth);
    if (r == kNeedsLock) {
      needs_lock = true;
      return false;
    }
    if (r == kPureBuild) saw_build = true;
    return true;
  });
  return (saw_build && !needs_lock) ? kPureBuild : kNeedsLock;
}

}  // namespace

std::string_view path_basename(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool has_exec_target_keyword(std::string_view text) {
  return std::any_of(std::begin(kExecKeywords), std::end(kExecKeywords),
                     [&](std::string_view k) { return contains_ignoring_case(text, k); });
}

bool is_env_assignment(const char* word) {
  if (word == nullptr) return false;
  char c = word[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  for (const char* p = word + 1; *p != '\0'; ++p) {
    if (*p == '=') return true;
    bool name_char = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || is_digit(*p) || *p == '_';
    if (!name_char) return false;
  }
  return false;
}

bool is_pure_builder(std::string_view name, BuildRules rules) {
  if (contains(kPureBuildersCommon, name)) return true;
  return rules == BuildRules::lock_tool ? contains(kPureBuildersToolOnly, name)
                                        : contains(kPureBuildersCoreOnly, name);
}

bool is_harmless_command(std::string_view name, BuildRules rules) {
  return contains(kHarmlessCommon, name) ||
         (rules == BuildRules::native_core && contains(kHarmlessCoreOnly, name));
}

int classify_build_segment(const char* const* words, int count, BuildRules rules) {
  try {
    return classify_segment(words, count, rules, 0);
  } catch (const std::bad_alloc&) {
    return kNeedsLock;
  }
}

int classify_inline_script(std::string_view script, BuildRules rules) {
  try {
    return classify_script(script, rules, 0);
  } catch (const std::bad_alloc&) {
    return kNeedsLock;
  }
}

bool script_name_is_build(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  std::string lowered(name, std::min<size_t>(std::strlen(name), 255));
  for (char& c : lowered) c = lower(c);
  return std::any_of(std::begin(kScriptBuildTokens), std::end(kScriptBuildTokens),
                     [&](std::string_view t) { return lowered.find(t) != std::string::npos; });
}

std::vector<std::string> split_command_words(const char* text) {
  std::vector<std::string> words;
  if (text == nullptr) return words;
  std::string word;
  bool single_quoted = false, double_quoted = false;
  auto flush = [&]() {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    if (c == '\'' && !double_quoted) { single_quoted = !single_quoted; continue; }
    if (c == '"' && !single_quoted) { double_quoted = !double_quoted; continue; }
    if (single_quoted || double_quoted) { word += c; continue; }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '|') { flush(); continue; }
    if (c == '&' && p[1] != '>') { flush(); continue; }
    word += c;
  }
  flush();
  return words;
}

bool is_build_shell_script(const char* script, BuildRules rules) {
  if (script == nullptr || script[0] == '\0') return false;
  return classify_inline_script(script, rules) == kPureBuild;
}

bool shell_is_pure_cpu_build(const std::string& command) {
  try {
    if (command.empty()) return false;
    bool compound = command.find_first_of(";\n") != std::string::npos ||
                    command.find("&&") != std::string::npos || command.find("||") != std::string::npos;
    if (compound) return is_build_shell_script(command.c_str(), BuildRules::native_core);
    std::vector<std::string> words = split_command_words(command.c_str());
    if (words.empty()) return false;
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    return classify_segment(argv.data(), static_cast<int>(argv.size()), BuildRules::native_core, 0) ==
           kPureBuild;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace gpu_lock
