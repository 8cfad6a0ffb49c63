#include "app/settings/json_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <system_error>
#include <vector>

#include "app/command/command_failure.hpp"
#include "base/uuid.hpp"

namespace velinto::settings {
namespace fs = std::filesystem;
namespace json = boost::json;
using command::CommandFailure;

namespace {

void appendString(std::string& out, std::string_view text) {
  // Boost.JSON escapes what JSON requires and leaves "/" alone.
  out += json::serialize(json::string_view(text.data(), text.size()));
}

void appendPretty(std::string& out, const json::value& value, int depth) {
  auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  if (value.is_object()) {
    const auto& object = value.get_object();
    if (object.empty()) {
      out += "{}";
      return;
    }
    std::vector<const json::key_value_pair*> members;
    for (const auto& member : object) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    out += "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      indent(depth + 1);
      appendString(out, members[i]->key());
      out += " : ";
      appendPretty(out, members[i]->value(), depth + 1);
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    indent(depth);
    out += "}";
  } else if (value.is_array()) {
    const auto& array = value.get_array();
    if (array.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array.size(); ++i) {
      indent(depth + 1);
      appendPretty(out, array[i], depth + 1);
      out += i + 1 < array.size() ? ",\n" : "\n";
    }
    indent(depth);
    out += "]";
  } else {
    out += json::serialize(value);
  }
}

}  // namespace

std::optional<std::string> readFileIfPresent(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "Could not read " + path.string());
  }
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "Could not read " + path.string());
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

json::object readJsonObject(const fs::path& path) {
  auto bytes = readFileIfPresent(path);
  if (!bytes) return {};
  const std::string& text = *bytes;
  std::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) throw std::runtime_error(path.string() + " is not valid JSON: " + ec.message() + ".");
  if (!value.is_object()) throw CommandFailure("Expected a JSON object in " + path.string() + ".");
  return std::move(value.get_object());
}

std::string prettySortedJson(const json::value& value) {
  std::string out;
  appendPretty(out, value, 0);
  out += "\n";
  return out;
}

void writePrivatePiImport(const json::object& object, const fs::path& target) {
  const std::string bytes = prettySortedJson(object);
  const std::string name = target.filename().string();
  const fs::path staging = target.parent_path() / (".pi-import-" + base::Uuid::v4().str_upper());
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw CommandFailure("Could not stage " + name + ".");
  auto abandon = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(staging.c_str());
  };
  if (::fchmod(fd, 0600) != 0) {
    abandon();
    throw CommandFailure("Could not protect " + name + ".");
  }
  std::string_view rest(bytes);
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      abandon();
      throw std::system_error(error, std::generic_category(), "Could not write " + name);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int error = errno;
    fd = -1;
    abandon();
    throw std::system_error(error, std::generic_category(), "Could not write " + name);
  }
  fd = -1;
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    abandon();
    throw CommandFailure("Could not replace " + name + ".");
  }
}

}  // namespace velinto::settings
