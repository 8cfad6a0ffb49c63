// The careful file operations behind the native file tools: paged line reads through an
// open descriptor with a 50 KB cap and a check that the file did not change, image files
// recognised by their first bytes (with our own header reader for their dimensions), and
// atomic writes through a private temporary file that refuse when the target changed.
// Paths are opened one component at a time below a root, never following a symbolic
// link, so a path cannot be swapped between a check and its use.
//
//   int fd = NativeSessionRuntime::openBeneath(root, "src/main.cpp", O_RDONLY);
//   struct stat snap; fstat(fd, &snap);
//   std::string page = NativeSessionRuntime::readText(fd, path, snap, args);
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "json/json.hpp"
#include "session_index.hpp"

namespace velinto::native {

// What the edit tool read, to refuse a write over a file that changed since.
struct ExpectedOriginal {
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  FileVersion version;
};

namespace NativeSessionRuntime {

inline constexpr std::size_t kReadOutputCap = 51200;

// True when `path` is `root` or lies below it (plain string test on canonical paths).
bool isInsideRoot(const std::string& path, const std::string& root);

// Opens `relative` (no "..", no empty components) below the directory `root`, one
// component at a time with O_NOFOLLOW: a symbolic link anywhere fails. Returns the
// descriptor (close it), or throws CommandFailure "<path> is outside <root>." /
// "Could not open <path>: <reason>.".
int openBeneath(const std::filesystem::path& root, const std::string& relative, int flags, mode_t mode = 0);

// The selected lines of an open regular file. Throws the read's failures, or
// command::CommandCancelled when `cancel` is raised.
std::string readText(int fd, const std::filesystem::path& path, const struct stat& snapshot, const kc::Json& arguments,
                     const base::CancelToken& cancel = {});

// The description of an image file, or none when it is not one.
std::optional<std::string> detectImageFileDescriptor(int fd, const std::filesystem::path& path, std::int64_t size);

// "WIDTHxHEIGHT" from the header of a PNG, JPEG, GIF, WebP or BMP file; none when unknown.
std::optional<std::string> imageDimensions(int fd);

// Replaces or creates `name` inside the open directory `dirfd` with `bytes`.
void writeAtomically(const std::string& bytes, int dirfd, const std::string& name, std::optional<mode_t> mode,
                     const std::optional<ExpectedOriginal>& expectedOriginal);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
