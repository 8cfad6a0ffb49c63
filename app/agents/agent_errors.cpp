#include "app/agents/agent_errors.hpp"

#include <cstdio>

namespace velinto::agents {

HarnessSecurityError::HarnessSecurityError(Case c, std::string payload, std::string description)
    : std::runtime_error(std::move(description)), case_(c), payload_(std::move(payload)) {}

HarnessSecurityError HarnessSecurityError::symlinkRejected(std::string path) {
  std::string text = "Refused symbolic link at " + path + ".";
  return {Case::symlinkRejected, std::move(path), std::move(text)};
}
HarnessSecurityError HarnessSecurityError::wrongOwner(std::string path) {
  std::string text = "Refused " + path + ": not owned by current user.";
  return {Case::wrongOwner, std::move(path), std::move(text)};
}
HarnessSecurityError HarnessSecurityError::insecurePermissions(std::string path, uint16_t mode) {
  char octal[16];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
  std::string text = "Insecure permissions (" + std::string(octal) + ") on " + path + "; expected 600.";
  return {Case::insecurePermissions, std::move(path), std::move(text)};
}
HarnessSecurityError HarnessSecurityError::notASocket(std::string path) {
  std::string text = "Refused " + path + ": not a socket.";
  return {Case::notASocket, std::move(path), std::move(text)};
}
HarnessSecurityError HarnessSecurityError::untrustedExecutable(std::string path) {
  std::string text = "Refused untrusted executable at " + path + ".";
  return {Case::untrustedExecutable, std::move(path), std::move(text)};
}
HarnessSecurityError HarnessSecurityError::nonLoopbackOrigin(std::string origin) {
  std::string text = "Refused non-loopback origin " + origin + ".";
  return {Case::nonLoopbackOrigin, std::move(origin), std::move(text)};
}
HarnessSecurityError HarnessSecurityError::protocolMismatch(std::string detail) {
  std::string text = "Local protocol mismatch: " + detail + ".";
  return {Case::protocolMismatch, std::move(detail), std::move(text)};
}
HarnessSecurityError HarnessSecurityError::socketFailed(std::string message) {
  std::string text = "Local socket error: " + message + ".";
  return {Case::socketFailed, std::move(message), std::move(text)};
}
HarnessSecurityError HarnessSecurityError::rpcFailed(std::string message) {
  std::string text = message;
  return {Case::rpcFailed, std::move(message), std::move(text)};
}
HarnessSecurityError HarnessSecurityError::responseTooLarge() {
  return {Case::responseTooLarge, "", "Local socket response exceeded size limit."};
}

}  // namespace velinto::agents
