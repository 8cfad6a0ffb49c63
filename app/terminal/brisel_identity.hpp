// The engine's local identity as the app sees it: brisel refuses some requests with exit
// status 3 and the code "IDENTITY_REQUIRED" while its store has no local identity. These
// calls recognise that refusal, create a local identity named after the user, and fetch a
// folder's skills context with one repair-and-retry.
//
//   bool ok = ensureBriselLocalIdentity({.db = db, .vault = vault});       // never throws
//   std::string json = runBriselSkillsContext(brisel, cwd, {}, folder);    // throws the runner's errors
//
// All of them block while brisel runs (at most 5 or 10 seconds a run): call them off the
// GUI thread. They hold no state and may run on any thread at once.
#pragma once

#include "app/command/command_failure.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velinto::terminal {

// True for brisel's "identity required" refusal: exit status 3 and either a JSON
// {"error":{"code":"IDENTITY_REQUIRED"}} on standard output (a string code decides alone) or,
// when standard output holds no such code, the marker anywhere in either stream.
bool isBriselIdentityRequired(const command::CommandExitFailure& failure);

struct BriselIdentityRequest {
  std::optional<std::filesystem::path> cli{};  // none: "brisel" on the search path
  std::optional<std::string> db{};             // empty counts as absent
  std::optional<std::string> vault{};
  std::optional<std::string> agentDir{};
  std::optional<std::string> briselBind{};
  std::optional<std::string> quenchetDir{};
  std::optional<std::map<std::string, std::string>> environment{};
};

// True when the store has a local identity, or now has one ("identity init --local" with
// the user's full name, else the login name, else "User"). Every failure is false.
bool ensureBriselLocalIdentity(const BriselIdentityRequest& request);

struct BriselRunScope {
  std::optional<std::string> agentDir{};
  std::optional<std::string> briselBind{};
  std::optional<std::string> quenchetDir{};
};

// The standard output of "skills context --cwd CWD --json" run in `workingDirectory`. On an
// identity refusal it creates the identity and runs once more; when that fails, the first
// refusal is thrown. Throws CommandFailure, CommandExitFailure or CommandCancelled.
std::string runBriselSkillsContext(const std::filesystem::path& brisel, const std::string& cwd,
                                   const BriselRunScope& scope, const std::filesystem::path& workingDirectory);

// The name a new local identity gets: the full name, else the login name, else "User".
std::string briselDisplayName(const std::string& fullName, const std::string& shortName);

}  // namespace velinto::terminal
