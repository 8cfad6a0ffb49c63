// The device's enrollment with the identity service, as its three files hold it:
// device.json (the pinned issuer origin), device.pem (the device signing key) and
// session-device.json (the retained client session and the surface). Loading checks
// that the three agree; it reads files only and sends no request.
//
//   auto enrolled = load_enrolled_authority(resolve_quenchet_dir());
//   if (auto* a = std::get_if<EnrolledAuthority>(&enrolled)) sign_with(a->key);
#pragma once

#include "engine/store/device_key.hpp"
#include "engine/store/skill_catalog.hpp"

#include <filesystem>
#include <string>

namespace brisel::skills {

struct EnrolledAuthority {
  std::filesystem::path dir;
  std::string issuer;
  store::DeviceSigningKey key;
  std::string device_jkt;  // thumbprint of the key's public JWK
  std::string session_token;
  std::string surface;
};

// The identity service's folder: BRISEL_QUENCHET_DIR, else KESTRUM_QUENCHET_DIR (each
// trimmed, used when not empty), else $HOME/.config/kestrum-quenchet, or its sibling
// .config/kestrum-broker when only that one exists.
std::filesystem::path resolve_quenchet_dir();

// Errors: IO_ERROR "io error: ..." for a file that cannot be read, INVALID_ARGUMENT
// "invalid JSON: ..." for a record that does not parse, AUTHORIZATION_REQUIRED for an
// issuer that is not an exact https origin, a key that does not load, or a session
// whose claims name another issuer, surface or key.
store::SkillResult<EnrolledAuthority> load_enrolled_authority(const std::filesystem::path& dir);

}  // namespace brisel::skills
