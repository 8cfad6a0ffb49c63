#include "app/composer/composer_staging.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "base/xdg.hpp"

namespace velinto::composer {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a file URL ("file:///a%20b" or "file://localhost/a"), or none for other
// URLs and malformed escapes.
std::optional<std::string> filePathOf(const std::string& url) {
  const std::string scheme = "file://";
  if (url.size() < scheme.size() || lower(url.substr(0, scheme.size())) != scheme) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      if (i + 2 >= rest.size()) return std::nullopt;
      int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      break;
    } else {
      out += rest[i];
    }
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

fs::path normalised(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  return p.lexically_normal();
}

}  // namespace

Kind classify(const std::string& path) {
  const std::string ext = lower(fs::path(path).extension().string());
  for (const char* e : {".png", ".jpg", ".jpeg", ".webp", ".gif"})
    if (ext == e) return Kind::image;
  for (const char* e : {".mp4", ".mov", ".m4v", ".webm"})
    if (ext == e) return Kind::video;
  return Kind::file;
}

std::vector<std::string> filePaths(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& url : urls)
    if (auto path = filePathOf(url)) out.push_back(*path);
  return out;
}

std::optional<std::string> plainText(const Clipboard& board) {
  if (!board.text || board.text->empty()) return std::nullopt;
  return board.text;
}

bool canStage(const Clipboard& board) {
  if (!filePaths(board.urls).empty()) return true;
  if (plainText(board)) return false;
  return static_cast<bool>(board.png);
}

fs::path stagingDirectory() {
  auto data = base::xdg::data_home();
  return (data ? *data : fs::temp_directory_path()) / "Velinto" / "paste";
}

base::Result<fs::path> writeStaged(const std::string& png) {
  const fs::path dir = stagingDirectory();
  if (auto made = base::create_private_dir(dir); !made) return made.error();
  const fs::path file = dir / ("paste-" + base::Uuid::v4().str_upper() + ".png");
  if (auto written = base::write_file_atomic(file, png, 0600); !written) return written.error();
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return base::Error{"io_error", file.string() + ": " + ec.message()};
  return file;
}

Staged stage(const Clipboard& board) {
  Staged out;
  if (auto paths = filePaths(board.urls); !paths.empty()) {
    for (auto& p : paths) out.attachments.push_back({p, classify(p), std::nullopt, std::nullopt});
    return out;
  }
  if (plainText(board) || !board.png) return out;
  std::optional<std::string> png = board.png();
  if (!png || png->empty()) {
    out.notice = "Could not read the pasted image.";
    return out;
  }
  auto file = writeStaged(*png);
  if (!file) {
    out.notice = "Could not save the pasted image: " + file.error().message;
    return out;
  }
  out.attachments.push_back({file->string(), Kind::image, std::nullopt, std::nullopt});
  return out;
}

void discard(const std::vector<std::string>& paths) {
  const std::string inside = normalised(stagingDirectory().string()).string() + "/";
  for (const auto& path : paths) {
    const fs::path file = normalised(path);
    if (file.string().rfind(inside, 0) != 0) continue;
    // Only staged files themselves: a link or folder planted there is not followed.
    std::error_code ec;
    auto status = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(status)) {
      if (!fs::exists(status))
        base::log::warn("Could not remove pasted attachment " + file.string() + ": " +
                        (ec ? ec.message() : std::string("No such file or directory")));
      else
        base::log::warn("Could not remove pasted attachment " + file.string() + ": not a regular file");
      continue;
    }
    if (!fs::remove(file, ec) || ec)
      base::log::warn("Could not remove pasted attachment " + file.string() + ": " + ec.message());
  }
}

bool sameFile(const std::string& a, const std::string& b) { return normalised(a) == normalised(b); }

}  // namespace velinto::composer
