// The hosted APIs' wire formats: reading a request into a RequestSummary, and writing a
// Reply as the API's server-sent events or as its plain JSON body.
//   Anthropic Messages   POST /v1/messages
//   OpenAI chat          POST /v1/chat/completions
//   OpenAI Responses     POST /v1/responses
#pragma once

#include "base/result.hpp"
#include "testing/endpoint/script.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace testbed::endpoint {

struct WireEvent {
  std::string event;  // SSE event name; empty for chat completions
  std::string data;
};

struct WireReply {
  std::vector<WireEvent> events;  // when the request asked for a stream
  std::string body;               // otherwise: the whole JSON answer
};

// Error "invalid_request" when the body is not JSON or lacks what the API requires.
base::Result<RequestSummary> summarize(Api api, std::string_view body);

WireReply render(const RequestSummary& request, const Reply& reply);

// The body of GET /v1/models, Anthropic style or OpenAI style.
std::string render_models(const std::vector<std::string>& models, bool anthropic_style);

// Rough token count of a request, for /v1/messages/count_tokens and made-up usage.
int estimate_tokens(std::size_t chars);

}  // namespace testbed::endpoint
