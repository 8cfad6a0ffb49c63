// A small process-wide log: one line per message, "<UTC time> <LEVEL> <message>", to
// stderr (the default) or appended to a file.
//
//   base::log::set_level(base::log::Level::debug);
//   base::log::info(fmt::format("listening on {}", port));
//   base::log::error("could not open the store: " + e.message);
//
// Messages below the level are dropped. Line breaks inside a message are written as
// "\n" so one message stays one line. Safe from any thread. Never log secrets.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace base::log {

enum class Level { debug, info, warn, error };

void set_level(Level level);
Level level();
// "debug", "info", "warn" (or "warning"), "error", any case; nullopt otherwise.
std::optional<Level> parse_level(std::string_view text);

// Appends to `path` (created 0600) from now on. Errors: "io_error".
Result<void> to_file(const std::filesystem::path& path);
void to_stderr();

void write(Level level, std::string_view message);
inline void debug(std::string_view m) { write(Level::debug, m); }
inline void info(std::string_view m) { write(Level::info, m); }
inline void warn(std::string_view m) { write(Level::warn, m); }
inline void error(std::string_view m) { write(Level::error, m); }

}  // namespace base::log
