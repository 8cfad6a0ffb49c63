// The JSON body of one model request of a native turn, in OpenAI chat-completions or
// Anthropic messages form: model, messages with the system prompt, tools, stream flag,
// output limit, thinking or reasoning effort and sampling settings, all driven by the
// model's configuration. Private "pi_" keys of the conversion never leave here.
//
//   kc::Json body = NativeSessionRuntime::requestBody(inputs);   // RequestBodyInputs
#pragma once

#include <map>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "turn_request.hpp"

namespace velinto::native::NativeSessionRuntime {

// Throws CommandFailure ("Invalid maxTokens for P/M.", "Missing maxTokens for P/M. Configure
// the model in Pi.", "Model output limit is too small for Anthropic thinking.", "Native
// session does not support thinking format F for P/M. Use its Pi session.", "Native OpenAI
// conversion cannot replay non-text tool results. Use the Pi session.", "Unsupported max
// token field F.") or the message conversions' failures.
kc::Json requestBody(const RequestBodyInputs& inputs);

// What a command-line bridge needs to continue its own session: the volatile context
// texts and which tool results of the wire were folded ({"v": 1, "volatile", "folds"}).
kc::Json bridgeContinuationProvenance(const std::vector<kc::Json>& wire, const std::map<std::string, kc::Json>& folded,
                                      const std::vector<std::string>& volatileTexts);

}  // namespace velinto::native::NativeSessionRuntime
