// Build-command classifier: tells a pure CPU build (compile, link, package, sign,
// checksum) from a command that may use the GPU. Purely lexical: it never runs, resolves
// or looks up anything, so its answer depends on the words alone.
//
//   const char* argv[] = {"env", "CC=clang", "cargo", "build", "--release"};
//   if (gpu_lock::classify_build_segment(argv, 5) == gpu_lock::kPureBuild) run_now();
//   else run_under_lock();
//
// Two callers share this code with slightly different tables: kestrum-gpu-lock itself
// (BuildRules::lock_tool) and the native core's agent tool (BuildRules::native_core),
// which also knows the JavaScript package runners and a few more tools. See
// BuildRules for the exact differences.
//
// Plain C++ with no heavy headers and no global state: safe to call from any thread and
// to link into a shared library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gpu_lock {

// Results of classify_build_segment.
inline constexpr int kPureBuild = 1;   // no lock needed; run at a lower priority
inline constexpr int kNeutral = 0;     // no command at all, or a known harmless one
inline constexpr int kNeedsLock = -1;  // anything else

// Which tables the classifier uses.
//  - lock_tool: the 28 pure builders (with "b3sum" and "shasum") and 46 harmless
//    commands of kestrum-gpu-lock.
//  - native_core: the 32 pure builders of the native core (with "tsc", "tsgo",
//    "esbuild", "swc", "rollup" and "vite", without "b3sum" and "shasum"), 49 harmless
//    commands (adding "node", "npx" and "python3"), "--target" taking a value after
//    "swift", and the rule for "npm", "pnpm", "yarn" and "bun".
enum class BuildRules { lock_tool, native_core };

// Classifies one simple command given as words (argv style). Returns kPureBuild,
// kNeutral or kNeedsLock. A null `words` or a count below 1 gives kNeutral. Never
// throws; running out of memory gives kNeedsLock.
int classify_build_segment(const char* const* words, int count,
                           BuildRules rules = BuildRules::lock_tool);

// Classifies an inline shell script (the text after "sh -c"): splits it into simple
// commands and classifies each. Returns kPureBuild when at least one segment is a pure
// build and none needs the lock, else kNeedsLock (an empty script, a backquote, a
// command substitution other than a few harmless ones, or only harmless commands).
int classify_inline_script(std::string_view script, BuildRules rules = BuildRules::lock_tool);

// True when `text` contains, ignoring case, "test", "run", "bench", "eval", "probe",
// "doctor", "parity", "verify" or "check": a target that names something that executes.
bool has_exec_target_keyword(std::string_view text);

// True for NAME=VALUE where NAME is an ASCII letter or "_" followed by letters, digits
// or "_" (the value may be empty). A null word gives false.
bool is_env_assignment(const char* word);

// Exact match of a base name against the pure-builder table of `rules`.
bool is_pure_builder(std::string_view name, BuildRules rules = BuildRules::lock_tool);

// Exact match of a base name against the harmless-command table of `rules`.
bool is_harmless_command(std::string_view name, BuildRules rules = BuildRules::lock_tool);

// The part of a path after its last "/" (the whole text when there is none).
std::string_view path_basename(std::string_view path);

// ---- Entry points of the native core's simpler command-line path ----

// True when a package script name (at most its first 255 bytes, lower-cased) contains
// "build", "compile", "typecheck", "type-check", "tsc", "bundle", "bdist" or "dist".
// Null or empty gives false.
bool script_name_is_build(const char* name);

// Splits a simple command line into words: single and double quotes group (and are
// dropped), there is no backslash escape; outside quotes blanks, ";" and "|" separate
// and "&" separates unless ">" follows it. Empty words are dropped.
std::vector<std::string> split_command_words(const char* text);

// classify_inline_script(script, rules) == kPureBuild; null or empty gives false.
bool is_build_shell_script(const char* script, BuildRules rules = BuildRules::native_core);

// The native core's answer for a whole command line: a text with ";", a line feed, "&&"
// or "||" anywhere is classified as an inline script; any other text is split with
// split_command_words and classified as one segment (native_core rules). Never throws.
bool shell_is_pure_cpu_build(const std::string& command);

}  // namespace gpu_lock
