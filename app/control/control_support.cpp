#include "control_support.hpp"

#include "base/atomic_file.hpp"
#include "base/xdg.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace velinto::control {
namespace fs = std::filesystem;

fs::path supportDirectory() {
  auto data = base::xdg::data_home();
  return (data ? *data : fs::path("/tmp")) / "Velinto";
}

base::Result<void> ensureSupportDirectory(const fs::path& dir) {
  // An existing folder loses any group or other permissions too: other users must not
  // list or replace the control file.
  return base::create_private_dir(dir);
}

std::string controlFileText(const Endpoint& endpoint, pid_t pid) {
  boost::json::object o;  // keys in sorted order
  o["pid"] = static_cast<int64_t>(pid);
  o["token"] = endpoint.token;
  o["url"] = "http://127.0.0.1:" + std::to_string(endpoint.port) + "/mcp";
  return boost::json::serialize(o);
}

base::Result<void> writeControlFile(const fs::path& dir, const Endpoint& endpoint, pid_t pid) {
  if (auto r = ensureSupportDirectory(dir); !r) return r;
  return base::write_file_atomic(dir / "control.json", controlFileText(endpoint, pid), 0600);
}

void removeControlFile(const fs::path& dir, pid_t pid) {
  std::ifstream in(dir / "control.json");
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(text.str(), ec);
  if (ec || !v.is_object()) return;
  auto* filePid = v.as_object().if_contains("pid");
  if (!filePid || !filePid->is_int64() || filePid->as_int64() != pid) return;
  std::error_code rm;
  fs::remove(dir / "control.json", rm);
}

std::string commandScript(const fs::path& executable) {
  std::string quoted = "'";
  for (char c : executable.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return "#!/bin/sh\nexec " + quoted + " --control \"$@\"\n";
}

base::Result<void> installCommand(const fs::path& dir, const fs::path& executable) {
  const fs::path bin = dir / "bin";
  if (auto r = base::create_private_dir(bin); !r) return r;
  const std::string script = commandScript(executable);
  std::ifstream in(bin / "velinto", std::ios::binary);
  std::stringstream current;
  current << in.rdbuf();
  if (in && current.str() == script) return {};
  if (auto r = base::write_file_atomic(bin / "velinto", script, 0755); !r) return r;
  if (::chmod((bin / "velinto").c_str(), 0755) != 0)
    return base::Error{"io_error", "Could not make " + (bin / "velinto").string() + " executable."};
  return {};
}

std::map<std::string, std::string> controlEnvironment(const fs::path& dir, const std::string& surfaceId,
                                                      const std::string& surfaceToken) {
  std::map<std::string, std::string> env{{"VELINTO_CONTROL_FILE", (dir / "control.json").string()},
                                         {"VELINTO_SURFACE_ID", surfaceId}};
  if (!surfaceToken.empty()) env["VELINTO_CONTROL_TOKEN"] = surfaceToken;
  return env;
}

}  // namespace velinto::control
