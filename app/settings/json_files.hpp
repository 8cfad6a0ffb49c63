// JSON files of an agent folder: reading one as an object, the one pretty printer (keys
// sorted, slashes unescaped) and the private atomic writer every Pi agent file of the
// account and setup flows goes through.
//
//   boost::json::object models = settings::readJsonObject(dir / "models.json");  // {} when missing
//   models["providers"] = ...;
//   settings::writePrivatePiImport(models, dir / "models.json");  // 0600, fsync, rename
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace boost::json {
class object;
class value;
}  // namespace boost::json

namespace velinto::settings {

// The whole file, or none when it does not exist; other read errors throw.
std::optional<std::string> readFileIfPresent(const std::filesystem::path& path);

// Reads a file as a JSON object. A missing file gives an empty object; other read errors
// and parse errors throw; a top-level value that is not an object throws CommandFailure
// "Expected a JSON object in PATH.".
boost::json::object readJsonObject(const std::filesystem::path& path);

// Pretty-printed JSON with object keys in sorted order and "/" left unescaped.
std::string prettySortedJson(const boost::json::value& value);

// Writes `object` to `target` through a 0600 staging file beside it (exclusive create,
// no-follow, fsync, rename). Throws CommandFailure "Could not stage NAME.", "Could not
// protect NAME." or "Could not replace NAME.", or the write's own error; the target is
// unchanged on failure. The target's folder must exist.
void writePrivatePiImport(const boost::json::object& object, const std::filesystem::path& target);

}  // namespace velinto::settings
