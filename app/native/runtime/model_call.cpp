#include "model_call.hpp"

#include <chrono>
#include <set>

#include "app/settings/app_defaults.hpp"
#include "app/settings/text.hpp"
#include "local_models.hpp"
#include "session_errors.hpp"

namespace velinto::native {
namespace {

using command::CommandCancelled;
using settings::lower;
using settings::trimmed;

const std::set<std::string> kTolvaneAdmissionCodes = {
    "request_capacity_unavailable", "upload_authentication_unavailable", "gateway_draining",
    "gateway_quiescing",            "worker_pool_unavailable",           "worker_capacity_unavailable",
    "request_timeout",              "admission_timeout",                 "queue_timeout"};

bool isGatewayProvider(const std::string& provider) {
  std::string p = lower(provider);
  return p == "tolvane" || p == "kestrum" || p == "kestrum-cloud";
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view trimEnds(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Splits bytes into lines at "\n", "\r" and "\r\n", keeping an unfinished line for the
// next piece. `emit` returns false to stop; the result says whether to go on.
template <typename Emit>
bool splitLines(std::string_view bytes, std::string& partial, bool& afterCR, std::size_t maxLine, const Emit& emit,
                const std::function<void()>& overlong) {
  for (char c : bytes) {
    if (c == '\n' && afterCR) {
      afterCR = false;
      continue;
    }
    afterCR = c == '\r';
    if (c == '\n' || c == '\r') {
      std::string line;
      line.swap(partial);
      if (!emit(std::move(line))) return false;
      continue;
    }
    if (partial.size() >= maxLine) {
      overlong();
      return false;
    }
    partial.push_back(c);
  }
  return true;
}

}  // namespace

std::optional<std::string> ModelRequest::header(std::string_view name) const {
  HttpHead h{0, headers};
  return h.header(name);
}

void ModelRequest::setHeader(const std::string& name, const std::string& value) {
  for (auto& [n, v] : headers) {
    if (lower(n) == lower(name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

NativeRoutingMode currentNativeRoutingMode() {
  auto mode = settings::AppDefaults::load().string("velinto.nativeRoutingMode");
  return mode && *mode == "local-only" ? NativeRoutingMode::localOnly : NativeRoutingMode::localAndHosted;
}

ModelCallHooks ModelCallHooks::system() {
  ModelCallHooks h;
  h.nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // CancelToken::wait_for sleeps on a monotonic clock and wakes at once on cancel.
  h.pause = [](std::chrono::milliseconds d, const base::CancelToken& cancel) { cancel.wait_for(d); };
  h.routingMode = currentNativeRoutingMode;
  return h;
}

// ------------------------------------------------------------------ stream reader

ModelStreamReader::ModelStreamReader(const ModelCallOptions& options, const ModelCallHooks& hooks)
    : options_(options), hooks_(hooks) {}

bool ModelStreamReader::feed(std::string_view bytes) {
  if (complete_) return false;
  return splitLines(
      bytes, partial_, afterCR_, kMaxStreamLineBytes,
      [&](std::string text) {
        line(text);
        return !complete_;
      },
      [&] {
        throw command::CommandFailure("Provider " + options_.provider + " sent a stream line larger than 16 MiB.");
      });
}

void ModelStreamReader::line(std::string_view text) {
  if (options_.cancel.cancelled()) throw CommandCancelled();
  text = trimEnds(text, " \t\r\n");
  if (!startsWith(text, "data:")) return;
  std::string_view payload = trimEnds(text.substr(5), " \t");
  if (payload == "[DONE]") {
    complete_ = true;
    return;
  }
  StreamStep step = state_.apply(payload, options_.isAnthropic, options_.provider);
  if (step.thinkingGrew) thinkingUpdate();
  if (step.answerBegan && thinkingStart_ && !thinkingClose_) thinkingClose();
  if (step.completes) complete_ = true;
}

void ModelStreamReader::thinkingUpdate() {
  if (!options_.onThinkingUpdate) return;
  std::int64_t now = hooks_.nowMs();
  if (!thinkingStart_) thinkingStart_ = now;
  if (now - lastUpdate_ < 60) return;
  lastUpdate_ = now;
  options_.onThinkingUpdate(state_.combinedThinking(), thinkingStart_, true);
}

void ModelStreamReader::thinkingClose() {
  if (!options_.onThinkingUpdate) return;
  if (thinkingStart_ && !thinkingClose_) {
    thinkingClose_ = hooks_.nowMs();
    options_.onThinkingUpdate("", thinkingStart_, false);
  }
}

StreamedModelResponse ModelStreamReader::end() {
  if (!complete_ && !partial_.empty()) {  // a last line without its line break
    std::string last;
    last.swap(partial_);
    line(last);
  }
  thinkingClose();
  if (!complete_) throw command::CommandFailure("Provider " + options_.provider + " stream closed before its completion event.");
  StreamedModelResponse r = state_.finish();
  if (options_.onThinkingUpdate && thinkingStart_) {
    std::int64_t until = thinkingClose_ ? *thinkingClose_ : hooks_.nowMs();
    r.thinkingDurationMs = std::max<std::int64_t>(0, until - *thinkingStart_);
  }
  return r;
}

// ------------------------------------------------------------------ error bodies

bool ErrorBodyReader::add(std::string line) {
  lines_.push_back(std::move(line));
  std::size_t joined = lines_.size() - 1;
  for (const auto& l : lines_) joined += l.size();
  if (lines_.size() >= 40 || joined > 4096) done_ = true;
  return !done_;
}

bool ErrorBodyReader::feed(std::string_view bytes) {
  if (done_) return false;
  // A single endless line stops being collected a little past the limit.
  return splitLines(
      bytes, partial_, afterCR_, 4097, [&](std::string line) { return add(std::move(line)); },
      [&] {
        std::string line;
        line.swap(partial_);
        add(std::move(line));
        done_ = true;
      });
}

void ErrorBodyReader::end() {
  if (!done_ && !partial_.empty()) {
    std::string line;
    line.swap(partial_);
    add(std::move(line));
  }
  done_ = true;
}

std::string ErrorBodyReader::admissionText() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) text += (i ? "\n" : "") + lines_[i];
  return text;
}

std::string ErrorBodyReader::excerpt() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) text += (i ? " " : "") + lines_[i];
  return kc::utf8_head(text, 512);
}

// ------------------------------------------------------------------ the call

bool NativeSessionRuntime::isTolvaneAdmissionTimeout(const std::string& provider, int statusCode, const HttpHead& response,
                                                     const std::string& bodyText) {
  if (statusCode != 408 || !isGatewayProvider(provider)) return false;
  if (auto retry = response.header("x-should-retry"); retry && lower(*retry) == "false") return false;
  kc::Json doc;
  std::string parseError;
  if (kc::parse_json(bodyText, doc, parseError) && doc.is_object()) {
    if (const kc::Json* error = doc.find("error"); error && error->is_object()) {
      if (const kc::Json* details = error->find("details"); details && details->is_object()) {
        if (const kc::Json* started = details->find("upstream_started"); started && started->is_bool()) {
          return !started->is_true();
        }
      }
      const kc::Json* type = error->find("type");
      const kc::Json* code = error->find("code");
      if (type && type->is_string() && type->text == "gateway_error" && code && code->is_string() &&
          kTolvaneAdmissionCodes.count(code->text)) {
        return true;
      }
    }
  }
  std::string text = lower(bodyText);
  for (const char* marker :
       {"\"upstream_started\":false", "\"upstream_started\": false", "admission", "queue timeout", "request_capacity_unavailable"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

namespace {

enum class Transport { discoveredLocal, loopback, internet };

// A credential header with a value, which must not cross a network in the clear.
bool carriesCredential(const ModelRequest& request) {
  for (const auto& [name, value] : request.headers) {
    std::string n = lower(name);
    if ((n == "authorization" || n == "x-api-key") && !trimmed(value).empty() && trimmed(value) != "Bearer") return true;
  }
  return false;
}

// One attempt's outcome: the head, and the body consumed by one of three readers.
struct Attempt {
  HttpHead head;
  bool headSeen = false;
  bool failed = false;  // status outside 200..299
  ErrorBodyReader errorBody;
  std::optional<ModelStreamReader> stream;
  std::string whole;
};

}  // namespace

StreamedModelResponse NativeSessionRuntime::streamModelWithAdmissionRetry(const ModelRequest& request,
                                                                          const ModelCallOptions& options,
                                                                          const ModelCallHooks& hooks) {
  const std::string& provider = options.provider;
  const Transport transport = startsWith(lower(provider), "velinto-local-")     ? Transport::discoveredLocal
                              : NativeLocalModels::isLoopbackURL(request.url) ? Transport::loopback
                                                                               : Transport::internet;
  if (transport == Transport::internet && startsWith(lower(request.url), "http:") && carriesCredential(request)) {
    throw command::CommandFailure("Provider " + provider +
                                  " uses plain http to another machine; its credential is sent only over https.");
  }
  for (int attempt = 0;; ++attempt) {
    if (options.cancel.cancelled()) throw CommandCancelled();
    if (options.automatic && !options.localRoute && hooks.routingMode() == NativeRoutingMode::localOnly) {
      throw command::CommandFailure("Local Only does not send automatic requests to hosted models.");
    }

    Attempt a;
    auto onHead = [&](int status, const HttpHeaders& headers) {
      a.headSeen = true;
      a.head = HttpHead{status, headers};
      a.failed = status < 200 || status > 299;
      if (!a.failed && options.streaming) a.stream.emplace(options, hooks);
    };
    auto onBytes = [&](std::string_view bytes) -> bool {
      if (a.failed) return a.errorBody.feed(bytes);
      if (a.stream) return a.stream->feed(bytes);
      if (a.whole.size() + bytes.size() > kMaxCompletionBytes) {
        throw command::CommandFailure("Provider " + provider + " sent an answer larger than 64 MiB.");
      }
      a.whole.append(bytes);
      return true;
    };

    // The readers may throw from inside the transfer; carry the failure out of libcurl.
    std::exception_ptr readerFailure;
    auto guardedBytes = [&](std::string_view bytes) -> bool {
      try {
        return onBytes(bytes);
      } catch (...) {
        readerFailure = std::current_exception();
        return false;
      }
    };

    std::optional<std::string> transportError;
    bool cancelled = false;
    if (transport == Transport::discoveredLocal) {
      NativeLocalModels::ChatRequest local{request.url, request.method, request.headers, request.body};
      try {
        NativeLocalModels::chatBytes(local, provider, options.modelId, guardedBytes, options.cancel,
                                     [&](const NativeLocalModels::ChatResponse& r) { onHead(r.status, r.headers); });
      } catch (const command::CommandFailure& f) {
        if (options.cancel.cancelled()) throw CommandCancelled();
        if (!readerFailure) {
          if (!a.headSeen) throw;
          transportError = f.message();
        }
      }
    } else {
      HttpExchange ex{request.url, request.method, request.headers, request.body};
      ex.connectTimeoutMs = static_cast<long>(request.timeoutSeconds * 1000);
      ex.idleTimeoutSeconds = static_cast<long>(request.timeoutSeconds);
      auto outcome = performHttpExchange(
          ex, transport == Transport::loopback ? HttpRoute::loopback : HttpRoute::internet,
          [&](const HttpHead& head) { onHead(head.status, head.headers); }, guardedBytes, options.cancel);
      transportError = outcome.error;
      cancelled = outcome.cancelled;
    }
    if (readerFailure) std::rethrow_exception(readerFailure);
    if (cancelled || options.cancel.cancelled()) throw CommandCancelled();
    if (!a.headSeen) {
      throw command::CommandFailure("Could not reach provider " + provider + ": " +
                                    (transportError ? *transportError : std::string("no answer")) + ".");
    }

    if (a.failed) {
      a.errorBody.end();
      if (attempt < 4 && isTolvaneAdmissionTimeout(provider, a.head.status, a.head, a.errorBody.admissionText())) {
        if (options.cancel.cancelled()) throw CommandCancelled();
        hooks.pause(kAdmissionBackoff[attempt], options.cancel);
        if (options.cancel.cancelled()) throw CommandCancelled();
        continue;
      }
      throw command::CommandFailure("Provider " + provider + " returned HTTP " + std::to_string(a.head.status) + ": " +
                                    a.errorBody.excerpt());
    }
    if (options.streaming) {
      // A connection lost mid-stream reads as a stream that ended early.
      return a.stream->end();
    }
    if (transportError) throw command::CommandFailure("Could not read provider " + provider + "'s answer: " + *transportError + ".");
    if (options.cancel.cancelled()) throw CommandCancelled();
    return parseCompletion(a.whole, provider, options.modelId, options.isAnthropic);
  }
}

}  // namespace velinto::native
