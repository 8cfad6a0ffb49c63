// The scripted model endpoint: an HTTP server on loopback that speaks the hosted model
// APIs (Anthropic Messages, OpenAI chat completions and Responses) and answers from a
// script, for tests that run real agent programs offline. Every request is appended to a
// JSONL log so a test can check what a client sent; credential headers appear redacted,
// with a short SHA-256 fingerprint ("credential_fingerprints") to compare clients by.
//
//   auto ep = testbed::endpoint::Endpoint::create({.script_json = text, .log_path = log});
//   auto port = (*ep)->start();
//   ... point a client at http://127.0.0.1:<port> ...
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace testbed::endpoint {

struct EndpointOptions {
  std::string script_json = "{}";   // see script.hpp for the format
  std::filesystem::path log_path;   // JSONL request log; empty: no log
  std::uint16_t port = 0;           // 0: an ephemeral port
};

class Endpoint {
 public:
  // Error "bad_script" for a script that does not parse, "io_error" when the log cannot be opened.
  static base::Result<std::unique_ptr<Endpoint>> create(const EndpointOptions& options);
  virtual ~Endpoint() = default;

  virtual base::Result<std::uint16_t> start() = 0;
  virtual void stop() = 0;
  // Replaces the script; its turns start unused. Also reachable as POST /_scripted/script.
  virtual base::Result<void> load_script(std::string_view json) = 0;
};

}  // namespace testbed::endpoint
