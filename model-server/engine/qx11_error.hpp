// Errors of the model engine.
//
// Every engine unit reports a failure as one line "<prefix>: <message>" (optionally
// "<prefix>: <message> (<detail>)"). Inside the library that line travels as a
// Qx11Error so that a request-triggered failure (a bad token, bad UTF-8, a non-finite
// head) fails that request only; start-up code calls qx11DieOnError, which prints the
// line to standard error and exits with status 1, as the engine's start-up contract wants.
//
//   try { auto pack = qx11LoadPack(path, nullptr, false); }
//   catch (const qx11::Qx11Error& e) { std::cerr << e.what() << "\n"; }
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace qx11 {

class Qx11Error : public std::runtime_error {
 public:
  Qx11Error(std::string prefix, std::string message, std::string detail = {});
  const std::string& prefix() const { return prefix_; }
  const std::string& message() const { return message_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string prefix_, message_, detail_;
};

[[noreturn]] void qx11Fail(const char* prefix, const std::string& message);
[[noreturn]] void qx11Fail(const char* prefix, const std::string& message, const std::string& detail);

// Runs fn; a Qx11Error is printed as its line on standard error and ends the process
// with status 1. Used by executables at start-up, where every engine failure is fatal.
void qx11DieOnError(const std::function<void()>& fn);

}  // namespace qx11
