// Project files named by a ledger row, opened safely: the relative path must be a plain
// relative path, and the file is reached from the project folder one component at a time
// (openat with O_NOFOLLOW), following a symbolic link only while it stays inside the
// folder. So what was checked is what is opened: a link swapped in between cannot lead
// out, and a FIFO is never opened for reading (nothing stalls on it).
//
//   auto path = validLedgerRelativePath(text);               // none: "invalid relative path"
//   auto check = inspectProjectFile(*path, root);            // outsideRoot / existsAsRegularFile
//   auto file = openProjectFile(*path, root);                // a read-only descriptor, or why not
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velinto::workspace::chrome {

// The path trimmed of white space and line ends, or none when it is empty, absolute, or has
// a "." or ".." component (empty components are ignored: "a//b" passes unchanged).
std::optional<std::string> validLedgerRelativePath(std::string_view text);

struct ProjectFileCheck {
  bool outsideRoot = false;
  bool existsAsRegularFile = false;
  friend bool operator==(const ProjectFileCheck&, const ProjectFileCheck&) = default;
};
// Whether `relativePath` below `root` stays inside it once every link is resolved (a file
// that does not exist yet counts by its longest existing ancestor; the root itself is
// outside), and whether it is a regular file. Reads the file system; call it off the GUI
// thread.
ProjectFileCheck inspectProjectFile(const std::string& relativePath, const std::filesystem::path& root);

// An open read-only descriptor of a regular file inside the project, or why there is none.
class OpenedProjectFile {
 public:
  enum class Refusal { none, outsideRoot, missing, notRegular, unreadable };
  OpenedProjectFile() = default;
  explicit OpenedProjectFile(Refusal why) : refusal_(why) {}
  explicit OpenedProjectFile(int fd) : fd_(fd) {}
  OpenedProjectFile(OpenedProjectFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), refusal_(o.refusal_) {}
  OpenedProjectFile& operator=(OpenedProjectFile&& o) noexcept;
  OpenedProjectFile(const OpenedProjectFile&) = delete;
  OpenedProjectFile& operator=(const OpenedProjectFile&) = delete;
  ~OpenedProjectFile();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  Refusal refusal() const { return refusal_; }
  // The whole file (for tests and small files); empty when not open.
  std::string readAll() const;

 private:
  int fd_ = -1;
  Refusal refusal_ = Refusal::unreadable;
};
OpenedProjectFile openProjectFile(const std::string& relativePath, const std::filesystem::path& root);

}  // namespace velinto::workspace::chrome
