// A refusal of mesh admission: its text, and whether the transport refused (rather than
// the authority deciding against the peer).
//
//   return Refusal::from_authority("grant expired");
//   return Refusal::from_transport(error_text);
#pragma once

#include <string>
#include <string_view>

namespace brisel::mesh {

struct Refusal {
  std::string message;
  bool transport = false;

  static Refusal from_authority(std::string_view message) { return Refusal{std::string(message), false}; }
  static Refusal from_transport(std::string_view message) { return Refusal{std::string(message), true}; }
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

}  // namespace brisel::mesh
