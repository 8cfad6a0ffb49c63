// The errors the agent clients throw. Their what() is the sentence the user sees.
//
//   try { client->prompt("hi", {}, {}); }
//   catch (const HarnessSecurityError& e) { show(e.what()); }
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "app/command/command_failure.hpp"

namespace velinto::agents {

// Errors of the harness layer: trust checks, pipes and the agents' RPC answers.
class HarnessSecurityError : public std::runtime_error {
 public:
  enum class Case {
    symlinkRejected,
    wrongOwner,
    insecurePermissions,
    notASocket,
    untrustedExecutable,
    nonLoopbackOrigin,
    protocolMismatch,
    socketFailed,
    rpcFailed,
    responseTooLarge,
  };

  static HarnessSecurityError symlinkRejected(std::string path);
  static HarnessSecurityError wrongOwner(std::string path);
  static HarnessSecurityError insecurePermissions(std::string path, uint16_t mode);
  static HarnessSecurityError notASocket(std::string path);
  static HarnessSecurityError untrustedExecutable(std::string path);
  static HarnessSecurityError nonLoopbackOrigin(std::string origin);
  static HarnessSecurityError protocolMismatch(std::string detail);
  static HarnessSecurityError socketFailed(std::string message);
  static HarnessSecurityError rpcFailed(std::string message);
  static HarnessSecurityError responseTooLarge();

  Case errorCase() const { return case_; }
  // The string the case carries (a path or a message); empty for responseTooLarge.
  const std::string& payload() const { return payload_; }

 private:
  HarnessSecurityError(Case c, std::string payload, std::string description);
  Case case_;
  std::string payload_;
};

// A failed helper or agent step: the app's one general error.
using command::CommandFailure;

}  // namespace velinto::agents
