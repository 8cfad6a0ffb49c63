// The replies of the skills commands: one compact JSON document per command, the success
// envelope {"ok":true,"request_id","result","schema_version":1} or the error envelope
// {"error":{...},"ok":false,"request_id":null,"schema_version":1}, and the exit status
// that classifies an error by its code alone.
//
//   auto [reply, status] = api::skill_error_reply(error);
//   std::string line = records::to_text(reply) + "\n";   // then exit(status)
#pragma once

#include "engine/records/value.hpp"
#include "engine/store/skill_error.hpp"

#include <string>
#include <utility>

namespace brisel::skills::api {

// The error as its JSON object: code, details (when present), message, retryable.
records::Value skill_error_to_value(const store::SkillError& error);

// 2 argument and format faults, 3 identity and authorization, 4 not found or deleted,
// 5 conflicts and stale state, 6 I/O and database, 7 cancelled, 8 try again later.
int skill_exit_status(store::SkillErrorCode code);

// The error envelope and the exit status of its code.
std::pair<records::Value, int> skill_error_reply(const store::SkillError& error);

// The success envelope around an operation's result.
records::Value skill_success_reply(std::string request_id, records::Value result);

}  // namespace brisel::skills::api
