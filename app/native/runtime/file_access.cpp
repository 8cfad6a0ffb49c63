#include "file_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "app/command/command_failure.hpp"
#include "app/settings/text.hpp"
#include "base/uuid.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
using command::CommandFailure;

constexpr std::size_t kReadChunk = 65536;
constexpr std::int64_t kMaxLimit = 2000;

std::string errorText(int error) { return std::strerror(error); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// An integer argument, the default when absent or null.
std::int64_t integerArgument(const kc::Json& args, const char* key, std::int64_t fallback, bool& present) {
  const kc::Json* v = args.find(key);
  present = v && !v->is_null();
  if (!present) return fallback;
  const double d = v->number;
  if (!v->is_number() || !std::isfinite(d) || std::floor(d) != d || d < -9.2e18 || d > 9.2e18) {
    throw CommandFailure(std::string("read ") + key + " must be an integer.");
  }
  return static_cast<std::int64_t>(d);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::size_t preadSome(int fd, unsigned char* into, std::size_t count, std::int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, into, count, offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t le16(const unsigned char* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t be32(const unsigned char* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le32(const unsigned char* p) { return (le16(p + 2) << 16) | le16(p); }
std::uint32_t le24(const unsigned char* p) { return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0]; }

std::optional<std::string> dims(std::int64_t w, std::int64_t h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::to_string(w) + "x" + std::to_string(h);
}

std::optional<std::string> jpegDimensions(int fd) {
  // Walk the segments up to a frame header; at most 4 MiB and 10,000 segments.
  std::int64_t pos = 2;
  unsigned char h[9];
  for (int segments = 0; segments < 10000 && pos < (std::int64_t{4} << 20); ++segments) {
    if (preadSome(fd, h, 2, pos) != 2 || h[0] != 0xFF) return std::nullopt;
    unsigned char marker = h[1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (preadSome(fd, h, 9, pos) != 9) return std::nullopt;
    const std::uint32_t length = be16(h + 2);
    if (length < 2) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) return dims(be16(h + 7), be16(h + 5));
    pos += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

bool NSR::isInsideRoot(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

int NSR::openBeneath(const std::filesystem::path& root, const std::string& relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (part == "..") throw CommandFailure(relative + " is outside " + root.string() + ".");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) throw CommandFailure("Could not open " + root.string() + ": " + errorText(errno) + ".");
  if (parts.empty()) return dir.release();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int e = errno;
      throw CommandFailure("Could not open " + (root / relative).string() + ": " +
                           (e == ELOOP || e == ENOTDIR ? std::string("a folder on its way is a symbolic link or not a folder")
                                                       : errorText(e)) +
                           ".");
    }
    ::close(dir.fd);
    dir.fd = next;
  }
  int fd = ::openat(dir.fd, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    throw CommandFailure("Could not open " + (root / relative).string() + ": " +
                         (e == ELOOP ? std::string("it is a symbolic link") : errorText(e)) + ".");
  }
  return fd;
}

std::string NSR::readText(int fd, const std::filesystem::path& path, const struct stat& snapshot, const kc::Json& arguments,
                          const base::CancelToken& cancel) {
  const std::string full = path.string();
  const std::string name = path.filename().string();
  if (snapshot.st_size < 0) throw CommandFailure("Invalid file size: " + full);
  bool offsetGiven = false, limitGiven = false;
  const std::int64_t offset = std::max<std::int64_t>(1, integerArgument(arguments, "offset", 1, offsetGiven));
  const std::int64_t rawLimit = std::max<std::int64_t>(1, integerArgument(arguments, "limit", kMaxLimit, limitGiven));
  const std::int64_t limit = std::min(rawLimit, kMaxLimit);
  const bool openLimit = !limitGiven || rawLimit > kMaxLimit;
  const std::int64_t size = snapshot.st_size;

  std::string out, line;
  std::int64_t returned = 0, feeds = 0, lineStart = 0, lineNo = 1;
  bool unfinished = false, oversized = false, firstOversized = false;
  std::int64_t oversizedAt = 0;

  // A finished selected line: false when reading stops here.
  auto take = [&](bool endedByFeed, std::int64_t feedAt) {
    std::string text;
    kc::append_valid_utf8(text, line);
    line.clear();
    const std::size_t add = (returned > 0 ? 1 : 0) + text.size();
    if (out.size() + add > kReadOutputCap) {
      unfinished = true;
      return false;
    }
    if (returned > 0) out += '\n';
    out += text;
    ++returned;
    if (returned < limit || !endedByFeed) return true;
    if (feedAt == size - 1 && openLimit && out.size() < kReadOutputCap) {
      out += '\n';
      return false;  // the selection ran to the end of the file
    }
    unfinished = true;
    return false;
  };

  std::vector<unsigned char> buffer(kReadChunk);
  bool stopped = false;
  for (std::int64_t pos = 0; pos < size && !stopped;) {
    if (cancel.cancelled()) throw command::CommandCancelled();
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kReadChunk, size - pos));
    ssize_t n;
    do {
      n = ::pread(fd, buffer.data(), want, pos);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw CommandFailure("Could not read " + full + ": " + errorText(errno) + ".");
    if (n == 0) throw CommandFailure("Could not read " + full + ": unexpected end of file.");
    for (ssize_t k = 0; k < n && !stopped; ++k) {
      const std::int64_t at = pos + k;
      const unsigned char c = buffer[static_cast<std::size_t>(k)];
      const bool selected = lineNo >= offset;
      if (c == '\n') {
        ++feeds;
        if (selected && !take(true, at)) stopped = true;
        ++lineNo;
        lineStart = at + 1;
        continue;
      }
      if (!selected) continue;
      if (line.size() + 1 > kReadOutputCap) {
        oversized = true;
        unfinished = true;
        oversizedAt = lineStart;
        firstOversized = returned == 0;
        stopped = true;
        break;
      }
      line.push_back(static_cast<char>(c));
    }
    pos += n;
  }
  if (!stopped) {
    if (feeds < offset - 1) throw CommandFailure("Offset " + std::to_string(offset) + " is beyond the end of " + name + ".");
    if (lineNo >= offset) take(false, -1);  // the remainder after the last line feed
  }

  struct stat now {}, atPath {};
  if (::fstat(fd, &now) != 0 || ::stat(full.c_str(), &atPath) != 0) {
    throw CommandFailure("Could not inspect " + full + ": " + errorText(errno) + ".");
  }
  if (!sameFile(now, snapshot) || !sameFile(atPath, snapshot)) throw CommandFailure(name + " changed while reading. Read it again.");
  if (cancel.cancelled()) throw command::CommandCancelled();

  if (oversized && firstOversized) {
    return "[Line " + std::to_string(offset) + " exceeds the 50 KB output limit. Use bash to inspect file bytes starting at offset " +
           std::to_string(oversizedAt) + ".]";
  }
  if (!unfinished) return out;
  if (offset > INT64_MAX - returned) throw CommandFailure("Read continuation offset overflowed.");
  const std::int64_t next = offset + returned;
  std::string note = oversized ? " Line " + std::to_string(next) + " exceeds 50 KB; inspect its bytes with bash starting at offset " +
                                     std::to_string(oversizedAt) + "."
                               : "";
  return out + "\n[More content is available. Use offset=" + std::to_string(next) + " to continue." + note + "]";
}

std::optional<std::string> NSR::imageDimensions(int fd) {
  unsigned char h[32] = {};
  const std::size_t n = preadSome(fd, h, sizeof h, 0);
  if (n >= 24 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(h + 12, "IHDR", 4) == 0) {
    return dims(be32(h + 16), be32(h + 20));
  }
  if (n >= 10 && std::memcmp(h, "GIF8", 4) == 0) return dims(le16(h + 6), le16(h + 8));
  if (n >= 26 && h[0] == 'B' && h[1] == 'M') {
    const std::uint32_t header = le32(h + 14);
    if (header == 12) return dims(le16(h + 18), le16(h + 20));
    const auto height = static_cast<std::int32_t>(le32(h + 22));
    return dims(static_cast<std::int32_t>(le32(h + 18)), height < 0 ? -static_cast<std::int64_t>(height) : height);
  }
  if (n >= 30 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) {
    if (std::memcmp(h + 12, "VP8 ", 4) == 0) return dims(le16(h + 26) & 0x3FFF, le16(h + 28) & 0x3FFF);
    if (std::memcmp(h + 12, "VP8L", 4) == 0 && h[20] == 0x2F) {
      const std::uint32_t w = 1 + (h[21] | ((h[22] & 0x3Fu) << 8));
      const std::uint32_t ht = 1 + ((h[22] >> 6) | (std::uint32_t{h[23]} << 2) | ((h[24] & 0x0Fu) << 10));
      return dims(w, ht);
    }
    if (std::memcmp(h + 12, "VP8X", 4) == 0) return dims(1 + le24(h + 24), 1 + le24(h + 27));
    return std::nullopt;
  }
  if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return jpegDimensions(fd);
  return std::nullopt;
}

std::optional<std::string> NSR::detectImageFileDescriptor(int fd, const std::filesystem::path& path, std::int64_t size) {
  const char* mime = nullptr;
  if (size > 0) {
    unsigned char h[16] = {};
    const std::size_t n = preadSome(fd, h, sizeof h, 0);
    if (n >= 8 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0) {
      mime = "image/png";
    } else if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) {
      mime = "image/jpeg";
    } else if (n >= 6 && std::memcmp(h, "GIF8", 4) == 0 && (h[4] == '7' || h[4] == '9') && h[5] == 'a') {
      mime = "image/gif";
    } else if (n >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) {
      mime = "image/webp";
    } else if (n >= 2 && h[0] == 'B' && h[1] == 'M' && size > 25) {
      mime = "image/bmp";
    }
  }
  if (!mime) {
    std::string ext = settings::lower(path.extension().string());
    if (ext == ".png") mime = "image/png";
    else if (ext == ".jpg" || ext == ".jpeg") mime = "image/jpeg";
    else if (ext == ".gif") mime = "image/gif";
    else if (ext == ".webp") mime = "image/webp";
    else if (ext == ".bmp") mime = "image/bmp";
    else return std::nullopt;
  }
  const std::string dimensions = imageDimensions(fd).value_or("unknownxunknown");
  const std::string p = path.string();
  return "Read image file " + p + " (" + mime + ", " + dimensions + ", " + std::to_string(size) +
         " bytes). Retained on disk; use vision(image_path: \"" + p + "\") to inspect visual content.";
}

void NSR::writeAtomically(const std::string& bytes, int dirfd, const std::string& name, std::optional<mode_t> mode,
                          const std::optional<ExpectedOriginal>& expected) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw CommandFailure("Invalid file name " + name + ".");
  }
  struct stat before {};
  const bool existed = ::fstatat(dirfd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && !S_ISREG(before.st_mode)) throw CommandFailure(name + " is not a regular file.");

  const std::string temp = "." + name + ".tmp." + base::Uuid::v4().str_upper().substr(0, 8);
  int fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw CommandFailure("Could not create temporary file for " + name + ".");
  auto fail = [&](const std::string& message) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirfd, temp.c_str(), 0);
    throw CommandFailure(message);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Write failed for " + name + ": " + errorText(n < 0 ? errno : EIO) + ".");
    done += static_cast<std::size_t>(n);
  }
  if (mode || existed) {
    if (::fchmod(fd, mode ? *mode : (before.st_mode & 0777)) != 0) {
      fail("Could not set permissions on " + name + ": " + errorText(errno) + ".");
    }
  }
  if (::fsync(fd) != 0) fail("Could not sync " + name + ": " + errorText(errno) + ".");
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) fail("Could not close temporary file for " + name + ".");

  struct stat now {};
  if (::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (expected) fail(name + " was removed during edit.");
  } else if (!S_ISREG(now.st_mode)) {
    fail(name + " is not a regular file.");
  } else if (expected) {
    const FileVersion& v = expected->version;
    const bool same = static_cast<std::uint64_t>(now.st_ino) == expected->ino && now.st_size == expected->size &&
                      now.st_mtim.tv_sec == v.modifiedSeconds && now.st_mtim.tv_nsec == v.modifiedNanoseconds &&
                      now.st_ctim.tv_sec == v.changedSeconds && now.st_ctim.tv_nsec == v.changedNanoseconds;
    if (!same) fail(name + " changed on disk during edit; re-read before editing.");
  }
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) fail("Could not replace " + name + ": " + errorText(errno) + ".");
}

}  // namespace velinto::native
