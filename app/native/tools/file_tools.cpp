// read, ls, write and edit: the file tools of the native agent.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/command/command_failure.hpp"
#include "file_access.hpp"
#include "path_guard.hpp"
#include "tool_arguments.hpp"
#include "tool_branches.hpp"

namespace velinto::native::tools {
namespace fs = std::filesystem;
namespace NSR = NativeSessionRuntime;
using command::CommandFailure;

namespace {

constexpr std::int64_t kEditLimit = 16 * 1024 * 1024;
constexpr std::size_t kListLimit = 500;

// Closes its descriptor on every way out.
struct Descriptor {
  int fd;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

std::string systemError(int e) { return std::strerror(e); }

struct PlannedEdit {
  std::size_t start, end;
  std::string replacement;
  std::size_t index;
};

struct EditRequest {
  std::string oldText, newText;
};

std::vector<EditRequest> collectEdits(const kc::Json& args) {
  std::vector<EditRequest> edits;
  if (const kc::Json* list = args.find("edits")) {
    const bool objects = list->is_array() && !list->items.empty() &&
                         std::all_of(list->items.begin(), list->items.end(), [](const kc::Json& e) { return e.is_object(); });
    if (!objects) throw CommandFailure("edit edits must be a non-empty array of {oldText, newText}.");
    for (std::size_t i = 0; i < list->items.size(); ++i) {
      auto oldText = nonEmptyString(list->items[i], "oldText");
      auto newText = stringArgument(list->items[i], "newText");
      if (!oldText || !newText) {
        throw CommandFailure("edit edits[" + std::to_string(i) + "] requires non-empty oldText and newText.");
      }
      edits.push_back({*oldText, *newText});
    }
    return edits;
  }
  auto oldText = nonEmptyString(args, "oldText");
  auto newText = stringArgument(args, "newText");
  if (!oldText || !newText) {
    throw CommandFailure("edit requires either edits: [{oldText, newText}, ...] or non-empty oldText and newText.");
  }
  edits.push_back({*oldText, *newText});
  return edits;
}

}  // namespace

std::string readTool(const ToolCall& call) {
  auto raw = nonEmptyString(call.args, "path");
  if (!raw) throw CommandFailure("read requires path.");
  const fs::path path = NSR::resolvePath(*raw, call.base);
  // Non-blocking, so a named pipe or a device cannot stall the call; both are refused below.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) throw CommandFailure("Could not open " + path.string() + ": " + systemError(errno) + ".");
  struct stat snapshot {};
  if (::fstat(file.fd, &snapshot) != 0) {
    throw CommandFailure("Could not inspect " + path.string() + ": " + systemError(errno) + ".");
  }
  if (!S_ISREG(snapshot.st_mode)) throw CommandFailure(path.string() + " is not a regular file.");
  if (auto image = NSR::detectImageFileDescriptor(file.fd, path, snapshot.st_size)) return *image;
  return NSR::readText(file.fd, path, snapshot, call.args, call.context.cancel);
}

std::string lsTool(const ToolCall& call) {
  const fs::path path = NSR::resolvePath(stringArgument(call.args, "path").value_or("."), call.base);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw CommandFailure("Could not list " + path.string() + ": " + systemError(errno) + ".");
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) throw CommandFailure("Could not list " + path.string() + ": " + systemError(e) + ".");
  std::sort(names.begin(), names.end());
  if (names.size() > kListLimit) names.resize(kListLimit);
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += '\n';
    out += name;
  }
  return out;
}

std::string writeTool(const ToolCall& call) {
  auto raw = nonEmptyString(call.args, "path");
  auto content = stringArgument(call.args, "content");
  if (!raw || !content) throw CommandFailure("write requires path and content.");
  const GuardedTarget guarded = NSR::resolveCanonicalParentAndTarget(*raw, call.base, call.context.agentDir);
  Descriptor parent(NSR::openGuardedParent(guarded.parent, /*create=*/true));
  NSR::writeAtomically(*content, parent.fd, guarded.target.filename().string(), std::nullopt, std::nullopt);
  return "Wrote " + std::to_string(content->size()) + " bytes to " + guarded.target.string();
}

std::string editTool(const ToolCall& call) {
  auto raw = nonEmptyString(call.args, "path");
  if (!raw) throw CommandFailure("edit requires path.");
  const std::vector<EditRequest> edits = collectEdits(call.args);
  const GuardedTarget guarded = NSR::resolveCanonicalParentAndTarget(*raw, call.base, call.context.agentDir);
  const std::string name = guarded.target.filename().string();

  Descriptor parent(-1);
  try {
    parent.fd = NSR::openGuardedParent(guarded.parent, /*create=*/false);
  } catch (const CommandFailure&) {
    throw CommandFailure("Could not open " + name + ".");
  }
  std::string bytes;
  struct stat snapshot {};
  {
    Descriptor file(::openat(parent.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) throw CommandFailure("Could not open " + name + ".");
    if (::fstat(file.fd, &snapshot) != 0 || !S_ISREG(snapshot.st_mode) || snapshot.st_size > kEditLimit) {
      throw CommandFailure(name + " is not an editable regular file (<= 16 MiB).");
    }
    bytes.resize(static_cast<std::size_t>(snapshot.st_size));
    ssize_t n;
    do {
      n = ::pread(file.fd, bytes.data(), bytes.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(bytes.size()) || !kc::is_valid_utf8(bytes)) {
      throw CommandFailure("Could not decode " + name + " as UTF-8.");
    }
  }

  std::vector<PlannedEdit> planned;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string& needle = edits[i].oldText;
    const std::size_t first = bytes.find(needle);
    if (first == std::string::npos) {
      throw CommandFailure("edits[" + std::to_string(i) + "].oldText was not found in " + name + ".");
    }
    if (bytes.rfind(needle) != first) {
      throw CommandFailure("edits[" + std::to_string(i) + "].oldText matched multiple locations in " + name +
                           "; include more context.");
    }
    planned.push_back({first, first + needle.size(), edits[i].newText, i});
  }
  std::stable_sort(planned.begin(), planned.end(), [](const PlannedEdit& a, const PlannedEdit& b) { return a.start < b.start; });
  for (std::size_t k = 1; k < planned.size(); ++k) {
    if (planned[k].start < planned[k - 1].end) {
      throw CommandFailure("edits[" + std::to_string(planned[k - 1].index) + "] and edits[" +
                           std::to_string(planned[k].index) + "] overlap in " + name + "; merge nearby edits.");
    }
  }
  std::string updated;
  updated.reserve(bytes.size());
  std::size_t cursor = 0;
  for (const auto& p : planned) {
    updated.append(bytes, cursor, p.start - cursor);
    updated += p.replacement;
    cursor = p.end;
  }
  updated.append(bytes, cursor, std::string::npos);

  ExpectedOriginal expected;
  expected.ino = static_cast<std::uint64_t>(snapshot.st_ino);
  expected.size = snapshot.st_size;
  expected.version = {snapshot.st_mtim.tv_sec, snapshot.st_mtim.tv_nsec, snapshot.st_ctim.tv_sec, snapshot.st_ctim.tv_nsec};
  NSR::writeAtomically(updated, parent.fd, name, static_cast<mode_t>(snapshot.st_mode & 0777), expected);
  return "Edited " + guarded.target.string() + " (" + std::to_string(edits.size()) + " replacement" +
         (edits.size() == 1 ? "" : "s") + ")";
}

}  // namespace velinto::native::tools
