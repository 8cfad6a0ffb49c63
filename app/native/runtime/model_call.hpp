// The one place where a native turn waits on a model: sends a prepared chat request over
// the right transport (a discovered local server, a loopback endpoint or the internet),
// retries the maker's gateway when it did not admit the request in time, reads a
// server-sent-events answer line by line, and reports the model's thinking while it grows.
//
//   ModelCallOptions o{.provider = "openai", .modelId = "gpt-5", .streaming = true};
//   o.onThinkingUpdate = [](const std::string& text, auto start, bool active) { show(text); };
//   StreamedModelResponse r = NativeSessionRuntime::streamModelWithAdmissionRetry(request, o);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "http_stream.hpp"
#include "model_response.hpp"

namespace velinto::native {

// A chat request as the turn prepared it; sent unchanged on every attempt.
struct ModelRequest {
  std::string url;
  std::string method = "POST";
  HttpHeaders headers;
  std::string body;
  double timeoutSeconds = 210;  // connecting, and the longest silence of the server
  // The first value of a header, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  void setHeader(const std::string& name, const std::string& value);
};

enum class NativeRoutingMode { localOnly, localAndHosted };
// The user default "velinto.nativeRoutingMode", read on every call: "local-only" means
// localOnly; anything else, or nothing, localAndHosted.
NativeRoutingMode currentNativeRoutingMode();

// (joined thinking text, thinking start in epoch ms, active). Never called concurrently.
using ThinkingUpdate = std::function<void(const std::string&, std::optional<std::int64_t>, bool)>;

struct ModelCallOptions {
  std::string provider;
  std::string modelId;
  bool isAnthropic = false;
  bool streaming = true;
  bool automatic = false;   // picked by automatic routing
  bool localRoute = false;  // the route leads to a local model server
  ThinkingUpdate onThinkingUpdate{};
  base::CancelToken cancel{};
};

// What a call reaches outside itself; tests replace the clock, the pause and the mode.
struct ModelCallHooks {
  std::function<std::int64_t()> nowMs;                                        // wall clock, epoch ms
  std::function<void(std::chrono::milliseconds, const base::CancelToken&)> pause;  // returns early when cancelled
  std::function<NativeRoutingMode()> routingMode;
  static ModelCallHooks system();
};

// Pauses before the gateway is asked again: 1.5, 3, 6 and 10 seconds.
inline constexpr std::chrono::milliseconds kAdmissionBackoff[] = {std::chrono::milliseconds(1500), std::chrono::milliseconds(3000),
                                                                  std::chrono::milliseconds(6000), std::chrono::milliseconds(10000)};
// The most a whole (non-streamed) answer or one stream line may hold.
inline constexpr std::size_t kMaxCompletionBytes = 64u << 20;
inline constexpr std::size_t kMaxStreamLineBytes = 16u << 20;

// Reads a server-sent-events body fed in pieces of any size. Throws the failures of the
// stream event step and "Provider P sent a stream line larger than 16 MiB.".
class ModelStreamReader {
 public:
  ModelStreamReader(const ModelCallOptions& options, const ModelCallHooks& hooks);
  // False once the stream completed ("[DONE]" or "message_stop"): read no further.
  bool feed(std::string_view bytes);
  // At the end of the body: closes the thinking phase, then the response, or
  // "Provider P stream closed before its completion event.".
  StreamedModelResponse end();

 private:
  void line(std::string_view text);
  void thinkingUpdate();
  void thinkingClose();

  const ModelCallOptions& options_;
  const ModelCallHooks& hooks_;
  ModelStreamState state_;
  std::string partial_;
  bool afterCR_ = false;
  bool complete_ = false;
  std::optional<std::int64_t> thinkingStart_, thinkingClose_;
  std::int64_t lastUpdate_ = 0;
};

// Collects at most 40 lines, and no line more once 4,096 bytes were read, of an error body.
class ErrorBodyReader {
 public:
  bool feed(std::string_view bytes);  // false: enough read
  void end();
  std::string admissionText() const;  // lines joined with line feeds
  std::string excerpt() const;        // lines joined with spaces, first 512 characters

 private:
  bool add(std::string line);
  std::vector<std::string> lines_;
  std::string partial_;
  bool afterCR_ = false;
  bool done_ = false;
};

namespace NativeSessionRuntime {

// Whether a failed answer is the gateway's admission refusal worth another attempt.
bool isTolvaneAdmissionTimeout(const std::string& provider, int statusCode, const HttpHead& response,
                               const std::string& bodyText);

// Sends the request and returns the parsed answer. Throws CommandFailure ("Provider P
// returned HTTP S: ...", "Local Only does not send automatic requests to hosted models.",
// the transport's failure, the parsing failures) or command::CommandCancelled.
StreamedModelResponse streamModelWithAdmissionRetry(const ModelRequest& request, const ModelCallOptions& options,
                                                    const ModelCallHooks& hooks = ModelCallHooks::system());

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
