// Stand-in for the decision cascade's fast gate (request builder and policy evaluator),
// which belongs to another subsystem that is not built yet. It keeps the contract the
// native core's two gate entry points rely on: input checks with their exact errors, the
// default offer of actions, and the member order of the request and decision documents.
// TODO: replace with the cascade's own question catalogue and policy when it lands; until
// then the request carries one action question and the policy takes the offered answer.
#pragma once

#include "json/json.hpp"

namespace kc {

Json build_primovane_request(const Json& input, Error& error);
Json evaluate_gate_policy(const Json& response, const Json* context, Error& error);

}  // namespace kc
