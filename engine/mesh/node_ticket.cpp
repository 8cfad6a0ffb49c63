#include "engine/mesh/node_ticket.hpp"

#include "engine/mesh/node_key.hpp"
#include "engine/records/member_forms.hpp"
#include "engine/records/mesh_records.hpp"
#include "engine/store/white_space.hpp"

namespace brisel::mesh {

namespace {

std::optional<EndpointTarget> from_address(const records::MeshPeerAddress& a) {
  EndpointTarget t;
  t.node_id.reserve(64);
  static const char* d = "0123456789abcdef";
  for (uint8_t b : a.id.bytes) {
    t.node_id += d[b >> 4];
    t.node_id += d[b & 15];
  }
  for (const auto& e : a.addrs.entries)
    if (const auto* ip = std::get_if<records::SocketAddr>(&e)) t.addresses.push_back(ip->text);
  return t;
}

}  // namespace

std::string node_ticket(const std::string& node_id, const std::vector<std::string>& direct_addresses) {
  records::MeshPeerAddress a;
  if (auto bytes = decode_node_key_hex(node_id)) a.id.bytes = *bytes;
  for (const auto& addr : direct_addresses)
    if (auto sa = records::parse_socket_addr(addr)) a.addrs.entries.emplace_back(*sa);
  return records::encode_node_ticket(a);
}

base::Result<EndpointTarget> parse_mesh_endpoint_target(std::string_view text) {
  std::string_view t = store::trim_white_space(text);
  if (t.empty()) return base::Error{"INVALID_TARGET", "Empty endpoint target"};
  const std::string original(t);
  if (t.rfind("brisel-node:", 0) == 0) t.remove_prefix(12);
  else if (t.rfind("brisel://node/", 0) == 0) t.remove_prefix(14);
  if (auto json = records::base64url_decode(t)) {
    if (auto a = records::decode_text<records::MeshPeerAddress>(*json)) return *from_address(*a);
  }
  if (!t.empty() && t[0] == '{') {
    if (auto a = records::decode_text<records::MeshPeerAddress>(t)) return *from_address(*a);
  }
  if (auto id = decode_node_key_hex(t)) {
    EndpointTarget target;
    for (char c : t) target.node_id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return target;
  }
  return base::Error{"INVALID_TARGET", "Invalid node address or ticket '" + original +
                                           "'. Expected a ticket ('brisel-node:...'), JSON, or a NodeId."};
}

}  // namespace brisel::mesh
