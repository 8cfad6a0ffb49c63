// velinto-rt's command line: verbs "thread", "work", "inbox", "sessions",
// "transcript", "personas" and "socket". Each verb prints exactly one JSON document
// on standard output and returns 0, or 1 for a failure document.
//
//   int status = run_cli({"work", "apply", "@calm-otter", "todo_update", "{...}"});
#pragma once

#include <string>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

// Prints {"ok":true,...} or {"ok":false,"error":{...}}; returns the exit status.
int print_command_result(const Result<json::value>& outcome);
json::object rt_build_json_object(const RtError& e);

int run_cli(const std::vector<std::string>& args);

}  // namespace velinto_rt
