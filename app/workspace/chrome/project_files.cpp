#include "app/workspace/chrome/project_files.hpp"

#include "app/settings/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <vector>

namespace velinto::workspace::chrome {

namespace {

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Descriptors closed on every way out.
struct Fds {
  std::vector<int> stack;  // the root first, then each directory walked into
  ~Fds() {
    for (int fd : stack) ::close(fd);
  }
  void pop() {
    ::close(stack.back());
    stack.pop_back();
  }
};

constexpr int kMaxLinks = 40;

// Where a walk ended.
struct Walk {
  enum class End { outside, missing, directory, file, other } end = End::outside;
  int parent = -1;   // for a file or other: the directory holding it (owned by `fds`)
  std::string name{};  // its name there
};

Walk walk(const std::string& relativePath, const std::filesystem::path& root, Fds& fds) {
  std::error_code ec;
  const auto canonicalRoot = std::filesystem::canonical(root, ec);
  if (ec) return {};
  int rootFd = ::open(canonicalRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return {};
  fds.stack.push_back(rootFd);
  const auto rootParts = components(canonicalRoot.string());

  std::deque<std::string> queue;
  for (auto& c : components(relativePath)) queue.push_back(std::move(c));
  int links = 0;
  int missingDepth = 0;  // components below the last existing directory
  bool endedOnDirectory = true;
  while (!queue.empty()) {
    std::string c = std::move(queue.front());
    queue.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (missingDepth > 0) {
        --missingDepth;
      } else if (fds.stack.size() > 1) {
        fds.pop();
      } else {
        return {};  // above the root
      }
      endedOnDirectory = true;
      continue;
    }
    if (missingDepth > 0) {
      ++missingDepth;
      continue;
    }
    const bool last = queue.empty();
    int fd = ::openat(fds.stack.back(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT && errno != ENOTDIR) return {Walk::End::other};
      ++missingDepth;
      continue;
    }
    struct stat st {};
    if (::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      ::close(fd);
      return {Walk::End::other};
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
      ::close(fd);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || ++links > kMaxLinks) return {};
      std::string_view link(target, static_cast<std::size_t>(n));
      auto parts = components(link);
      if (link.front() == '/') {
        // An absolute link counts only when it points into the root: walk on from there.
        if (parts.size() < rootParts.size() || !std::equal(rootParts.begin(), rootParts.end(), parts.begin())) return {};
        while (fds.stack.size() > 1) fds.pop();
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(rootParts.size()));
      }
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) queue.push_front(*it);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      fds.stack.push_back(fd);
      endedOnDirectory = true;
      continue;
    }
    ::close(fd);
    if (!last) {
      ++missingDepth;  // a file used as a folder: nothing exists below it
      continue;
    }
    endedOnDirectory = false;
    return {S_ISREG(st.st_mode) ? Walk::End::file : Walk::End::other, fds.stack.back(), c};
  }
  if (missingDepth > 0) return {Walk::End::missing};
  if (endedOnDirectory && fds.stack.size() == 1) return {};  // the root itself
  return {Walk::End::directory};
}

}  // namespace

std::optional<std::string> validLedgerRelativePath(std::string_view text) {
  std::string path = settings::trimmed(text);
  if (path.empty() || path.front() == '/') return std::nullopt;
  const auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  for (const auto& p : parts)
    if (p == "." || p == "..") return std::nullopt;
  return path;
}

ProjectFileCheck inspectProjectFile(const std::string& relativePath, const std::filesystem::path& root) {
  Fds fds;
  const Walk w = walk(relativePath, root, fds);
  if (w.end == Walk::End::outside) return {true, false};
  return {false, w.end == Walk::End::file};
}

OpenedProjectFile& OpenedProjectFile::operator=(OpenedProjectFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    refusal_ = o.refusal_;
  }
  return *this;
}

OpenedProjectFile::~OpenedProjectFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OpenedProjectFile::readAll() const {
  std::string out;
  if (fd_ < 0) return out;
  char buffer[65536];
  ssize_t n;
  off_t offset = 0;
  while ((n = ::pread(fd_, buffer, sizeof buffer, offset)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

OpenedProjectFile openProjectFile(const std::string& relativePath, const std::filesystem::path& root) {
  using R = OpenedProjectFile::Refusal;
  Fds fds;
  const Walk w = walk(relativePath, root, fds);
  switch (w.end) {
    case Walk::End::outside: return OpenedProjectFile(R::outsideRoot);
    case Walk::End::missing: return OpenedProjectFile(R::missing);
    case Walk::End::directory:
    case Walk::End::other: return OpenedProjectFile(R::notRegular);
    case Walk::End::file: break;
  }
  // Opened without following a link and without blocking; checked again once open, so an
  // entry swapped for a link or a FIFO since the walk is refused.
  int fd = ::openat(w.parent, w.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OpenedProjectFile(errno == ELOOP ? R::outsideRoot : R::unreadable);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return OpenedProjectFile(R::notRegular);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return OpenedProjectFile(fd);
}

}  // namespace velinto::workspace::chrome
