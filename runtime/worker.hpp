// `velinto-rt worker <mode> ...`: the slow work a hook must not wait for, started detached.
// "stop" (end of a turn) turns the session's transcript into a session journal for the
// engine store and indexes it, then cleans old state: archived outputs older than 14
// days and process records of processes that are gone. Step failures go to the hook
// error log; the exit status stays 0.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velinto_rt {

// The Pi session journal of a transcript's user and assistant messages, or nothing when
// it has none.
std::optional<std::string> transcript_to_pi_session(std::string_view transcript, const std::string& session_id,
                                                    const std::string& cwd, const std::string& fallback_time);

int run_worker(const std::vector<std::string>& args);

}  // namespace velinto_rt
