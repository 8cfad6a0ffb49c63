#include "engine/skills/enrolled_authority.hpp"

#include "base/utf8.hpp"
#include "engine/records/codec.hpp"
#include "engine/records/member_forms.hpp"
#include "engine/skills/grant_token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brisel::skills {

namespace {

using records::Value;

SkillError auth_required(std::string m) { return SkillError::make(SkillErrorCode::AUTHORIZATION_REQUIRED, std::move(m)); }

template <typename T>
const SkillError* failed(const SkillResult<T>& r) {
  return std::get_if<SkillError>(&r);
}

std::string trimmed_env(const char* name) {
  const char* v = std::getenv(name);
  std::string_view s = v ? v : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The device key and session files are opened without following a link, so a link
// planted in the folder cannot make the engine read (or sign with) another file.
SkillResult<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SkillError::make(SkillErrorCode::IO_ERROR, "io error: " + path.string() + ": " + std::strerror(errno));
  std::string out;
  char buf[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return SkillError::make(SkillErrorCode::IO_ERROR, "io error: " + path.string() + ": read failed");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

SkillResult<Value> read_json_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (auto* e = failed(text)) return *e;
  auto v = records::parse_value(std::get<std::string>(text));
  if (!v) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid JSON: " + v.error().message);
  return std::move(*v);
}

// An exact https origin: its URL serialises as the text plus "/" (so no path, query,
// fragment, user, default port or upper-case host survive).
SkillResult<std::string> check_issuer(const Value& device) {
  const Value* issuer = device.is_object() ? device.find("issuer") : nullptr;
  if (!issuer || !issuer->is_string()) return auth_required("issuer must be a string");
  const std::string& text = issuer->as_string();
  auto url = records::parse_url(text);
  if (!std::holds_alternative<records::Url>(url)) return auth_required("invalid pinned Quenchet issuer");
  const std::string& href = std::get<records::Url>(url).href;
  const std::string_view authority = std::string_view(text).substr(std::min<size_t>(text.size(), 8));
  if (!href.starts_with("https://") || href != text + "/" || authority.find_first_of("@?#/") != std::string_view::npos)
    return auth_required("Quenchet issuer must be the enrolled HTTPS origin");
  return text;
}

}  // namespace

std::filesystem::path resolve_quenchet_dir() {
  for (const char* name : {"BRISEL_QUENCHET_DIR", "KESTRUM_QUENCHET_DIR"}) {
    std::string v = trimmed_env(name);
    if (!v.empty()) return v;
  }
  const char* home = std::getenv("HOME");
  const std::filesystem::path config = std::filesystem::path(home ? home : ".") / ".config";
  std::error_code ec;
  if (!std::filesystem::exists(config / "kestrum-quenchet", ec) && std::filesystem::exists(config / "kestrum-broker", ec))
    return config / "kestrum-broker";
  return config / "kestrum-quenchet";
}

SkillResult<EnrolledAuthority> load_enrolled_authority(const std::filesystem::path& dir) {
  auto device = read_json_file(dir / "device.json");
  if (auto* e = failed(device)) return *e;
  auto session = read_json_file(dir / "session-device.json");
  if (auto* e = failed(session)) return *e;
  auto issuer = check_issuer(std::get<Value>(device));
  if (auto* e = failed(issuer)) return *e;
  const std::string& iss = std::get<std::string>(issuer);
  const Value* endpoint = std::get<Value>(device).find("quenchet");
  if (!endpoint || *endpoint != Value(iss)) return auth_required("Quenchet endpoint and pinned issuer differ");

  auto pem = read_file(dir / "device.pem");
  if (auto* e = failed(pem)) return *e;
  if (!base::utf8::is_valid(std::get<std::string>(pem)))
    return SkillError::make(SkillErrorCode::IO_ERROR, "io error: device.pem: stream did not contain valid UTF-8");
  auto key = store::DeviceSigningKey::from_pem(std::get<std::string>(pem));
  if (!key) return auth_required("retained Quenchet device key invalid");
  const std::string jkt = key->thumbprint();

  const Value& s = std::get<Value>(session);
  const Value* token = s.is_object() ? s.find("token") : nullptr;
  if (!token || !token->is_string()) return auth_required("token must be a string");
  const std::string& t = token->as_string();
  const size_t first = t.find('.');
  const size_t second = first == std::string::npos ? first : t.find('.', first + 1);
  if (second == std::string::npos || t.find('.', second + 1) != std::string::npos)
    return auth_required("retained Quenchet session malformed");
  auto claims_bytes = decode_jwt_base64url(std::string_view(t).substr(first + 1, second - first - 1));
  if (auto* e = failed(claims_bytes)) return *e;
  auto claims = records::parse_value(std::get<std::string>(claims_bytes));
  if (!claims) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid JSON: " + claims.error().message);
  const Value* surface = s.find("surface");
  if (!surface || !surface->is_string()) return auth_required("surface must be a string");

  const Value& c = *claims;
  const Value* bnd = c.is_object() ? c.find("bnd") : nullptr;
  const Value* bound_jkt = bnd && bnd->is_object() ? bnd->find("jkt") : nullptr;
  auto is = [](const Value* v, std::string_view want) { return v && v->is_string() && v->as_string() == want; };
  if (!c.is_object() || !is(c.find("iss"), iss) || !is(c.find("aud"), iss) || !is(c.find("sub"), surface->as_string()) ||
      !is(c.find("cls"), "client") || !is(bound_jkt, jkt))
    return auth_required("retained client session differs from enrolled identity");

  return EnrolledAuthority{dir, iss, std::move(*key), jkt, t, surface->as_string()};
}

}  // namespace brisel::skills
