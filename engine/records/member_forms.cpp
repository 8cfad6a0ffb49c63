#include "engine/records/member_forms.hpp"

#include <arpa/inet.h>

#include <cctype>

namespace brisel::records {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character at a byte offset, as UTF-8 text.
std::string char_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  return std::string(s.substr(i, n));
}

}  // namespace

// ---- UUID ----

std::variant<base::Uuid, std::string> parse_uuid(std::string_view input) {
  std::string_view body = input;
  size_t offset = 0;
  bool simple = true;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.substr(0, 9) == "urn:uuid:") {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }

  // Fast path: the exact shapes.
  auto decode_hex = [](std::string_view hex, base::Uuid& out) {
    for (size_t i = 0; i < 16; ++i) {
      int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      out.bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
  };
  base::Uuid out;
  if (simple && body.size() == 32 && decode_hex(body, out)) return out;
  if (body.size() == 36)
    if (auto hyphenated = base::Uuid::parse(body)) return *hyphenated;

  // Explain the failure: a bad character first, then the shape.
  size_t hyphens = 0;
  size_t bounds[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < body.size();) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c >= 0x80) {
      return "invalid character: found `" + char_at(body, i) + "` at " + std::to_string(i + offset + 1);
    }
    if (c == '-') {
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(static_cast<char>(c)) < 0) {
      return "invalid character: found `" + std::string(1, static_cast<char>(c)) + "` at " + std::to_string(i + offset + 1);
    }
    ++i;
  }
  if (hyphens == 0 && simple) return "invalid length: found " + std::to_string(input.size());
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  static constexpr size_t kStarts[5] = {0, 9, 14, 19, 24};
  static constexpr size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (size_t g = 0; g < 4; ++g) {
    if (bounds[g] != kStarts[g + 1] - 1) {
      size_t len = bounds[g] >= kStarts[g] ? bounds[g] - kStarts[g] : 0;
      return "invalid group length in group " + std::to_string(g) + ": expected " + std::to_string(kLengths[g]) +
             ", found " + std::to_string(len);
    }
  }
  return "invalid group length in group 4: expected 12, found " +
         std::to_string(body.size() >= kStarts[4] ? body.size() - kStarts[4] : 0);
}

void Codec<base::Uuid>::decode(Source& s, base::Uuid& v) {
  std::string text = s.string("a formatted UUID string");
  auto parsed = parse_uuid(text);
  if (auto* reason = std::get_if<std::string>(&parsed)) s.fail_here("UUID parsing failed: " + *reason);
  v = std::get<base::Uuid>(parsed);
}

// ---- socket address ----

namespace {

// Dotted decimal, four parts 0-255, no leading zeros.
bool parse_ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - start < 4) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || len > 3 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool parse_port(std::string_view s, unsigned& port) {
  if (s.empty()) return false;
  unsigned long value = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<unsigned>(value);
  return true;
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  unsigned port = 0;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string host(text.substr(1, close - 1));
    if (host.find('%') != std::string::npos) return std::nullopt;
    in6_addr addr{};
    if (inet_pton(AF_INET6, host.c_str(), &addr) != 1) return std::nullopt;
    if (!parse_port(text.substr(close + 2), port)) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &addr, buf, sizeof buf);
    return SocketAddr{"[" + std::string(buf) + "]:" + std::to_string(port)};
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_ipv4(text.substr(0, colon)) || !parse_port(text.substr(colon + 1), port))
    return std::nullopt;
  return SocketAddr{std::string(text.substr(0, colon)) + ":" + std::to_string(port)};
}

void Codec<SocketAddr>::decode(Source& s, SocketAddr& v) {
  std::string text = s.string("socket address");
  auto parsed = parse_socket_addr(text);
  if (!parsed) s.fail_here("invalid socket address syntax");
  v = *parsed;
}

// ---- URL ----

void Codec<Url>::decode(Source& s, Url& v) {
  std::string text = s.string("a string representing an URL");
  auto parsed = parse_url(text);
  if (auto* reason = std::get_if<std::string>(&parsed)) s.fail_here(*reason + ": " + text);
  v = std::get<Url>(parsed);
}

// ---- checked texts ----

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string_view check_blake3_digest(std::string_view text) {
  if (text.size() <= 6 || text.substr(0, 7) != "blake3:") return "DIGEST_MISMATCH: digest must start with blake3:";
  bool hex = text.size() == 71;
  bool upper = false;
  for (char c : text.substr(7)) {
    if (c >= 'A' && c <= 'F') upper = true;
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
  }
  if (!hex) return "DIGEST_MISMATCH: digest must be 64 lowercase hex characters after blake3:";
  if (upper) return "DIGEST_MISMATCH: digest hex must be lowercase";
  return {};
}

bool is_blake3_digest(std::string_view text) {
  return text.size() == 71 && text.substr(0, 7) == "blake3:" && is_lower_hex(text.substr(7));
}

// ---- byte strings ----

std::vector<uint8_t> read_byte_string(Source& s, std::string_view expecting) {
  switch (s.peek_kind()) {
    case Source::Kind::string: {
      std::string text = s.string(expecting);
      return std::vector<uint8_t>(text.begin(), text.end());
    }
    case Source::Kind::array: {
      std::vector<uint8_t> out;
      auto shape = s.open(expecting, false, true);
      try {
        while (s.next_element()) out.push_back(static_cast<uint8_t>(read_unsigned(s, 255, "u8")));
      } catch (DecodeFailure& f) {
        s.abandon(shape, f);
        throw;
      }
      s.close(shape);
      return out;
    }
    default:
      s.string(expecting);  // fails with the kind message
      return {};
  }
}

// ---- base64 ----

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

std::optional<std::string> decode64(std::string_view in, const char* alphabet, bool padded) {
  int table[256];
  std::fill(std::begin(table), std::end(table), -1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  if (padded) {
    if (in.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && pads < in.size() && in[in.size() - 1 - pads] == '=') ++pads;
    in.remove_suffix(pads);
  }
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so each text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) { return encode64(bytes, kUrl, false); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode64(text, kUrl, false); }
std::string base64_encode(std::string_view bytes) { return encode64(bytes, kStd, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode64(text, kStd, true); }

}  // namespace brisel::records
