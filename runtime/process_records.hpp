// Small records that tie a harness process to its thread: the process record
// (<runtime state dir>/procs/<pid>.json, written by the session-start hook and read by
// the MCP server to learn who is calling) and the transcript pointer of a session key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/json_util.hpp"

namespace velinto_rt {

// Skipped when the record already names the same harness, session, thread and folder.
Status write_process_record(const std::string& harness, int pid, const std::string& session_id,
                            const std::string& thread_id, const std::string& cwd,
                            const std::optional<std::string>& transcript_path);
// The parsed record of a process id (any JSON value), or nothing.
std::optional<json::value> read_process_record(int pid);

// <runtime state dir>/transcripts/<key>, holding the transcript path; nothing for a key
// that is empty, "." or "..", or holds "/" or NUL.
std::optional<std::filesystem::path> transcript_pointer_path(const std::string& key);
void remember_thread_transcript(const std::string& key, const std::string& path);

}  // namespace velinto_rt
