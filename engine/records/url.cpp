// Absolute URLs as the WHATWG URL Standard parses and serialises them: scheme and host
// lowercased, special schemes' default ports dropped, dot segments resolved, IPv4 and
// IPv6 hosts in canonical form, characters outside each component's set
// percent-encoded. Non-ASCII hosts are turned into Punycode labels; the full Unicode
// mapping of international names (case folding beyond ASCII, normalisation) is not
// applied.
#include "engine/records/member_forms.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace brisel::records {
namespace {

constexpr std::string_view kSpecial[] = {"ftp", "file", "http", "https", "ws", "wss"};

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum class Set { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::c0: return false;
    case Set::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::special_query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Set::path: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::userinfo:
      return in_set(c, Set::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

std::string encode(std::string_view s, Set set) {
  std::string out;
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- IPv6 ----

std::string serialize_ipv6(const uint8_t* b) {
  uint16_t pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i < 7) out += ':';
  }
  return out + "]";
}

// ---- IPv4 (with the standard's hexadecimal and octal parts) ----

std::optional<uint64_t> ipv4_number(std::string_view s) {
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (is_digit(c)) d = c - '0';
    else if (radix == 16 && lower(c) >= 'a' && lower(c) <= 'f') d = lower(c) - 'a' + 10;
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // stays out of range
  }
  return v;
}

// The dot-separated labels of a host, empty ones included ("a..b." has four).
std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_labels(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_labels(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    if (p.empty()) return std::nullopt;
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ip = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ip += numbers[i] << (8 * (3 - i));
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(ip >> 24 & 255), unsigned(ip >> 16 & 255),
                unsigned(ip >> 8 & 255), unsigned(ip & 255));
  return std::string(buf);
}

// ---- Punycode (RFC 3492) for non-ASCII labels ----

std::optional<std::string> punycode(const std::u32string& input) {
  constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto adapt = [&](uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  uint32_t h = static_cast<uint32_t>(out.size()), b = h;
  if (b > 0) out.push_back('-');
  uint32_t n = 128, delta = 0, bias = 72;
  while (h < input.size()) {
    uint32_t m = 0x10FFFF + 1;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    if ((m - n) > (UINT32_MAX - delta) / (h + 1)) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = base;; k += base) {
          uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out.push_back(digit(t + (q - t) % (base - t)));
          q = (q - t) / (base - t);
        }
        out.push_back(digit(q));
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::u32string> utf8_to_u32(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (n == 9 || i + n >= s.size()) return std::nullopt;
    char32_t cp = n == 0 ? c : (c & (0x3F >> n));
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (d & 0x3F);
    }
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// The host of a special URL: answers the serialised host or the failure reason.
std::variant<std::string, std::string> parse_host(std::string_view input, bool special) {
  using R = std::variant<std::string, std::string>;
  auto failure = [](const char* reason) { return R(std::in_place_index<1>, reason); };
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return failure("invalid IPv6 address");
    std::string inner(input.substr(1, input.size() - 2));
    uint8_t bytes[16];
    if (inner.find('%') != std::string::npos || inet_pton(AF_INET6, inner.c_str(), bytes) != 1)
      return failure("invalid IPv6 address");
    return R(std::in_place_index<0>, serialize_ipv6(bytes));
  }
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host_char(c)) return failure("invalid domain character");
    return R(std::in_place_index<0>, encode(input, Set::c0));
  }
  std::string domain = percent_decode(input);
  // Lowercase ASCII; turn non-ASCII labels into Punycode.
  std::string ascii;
  size_t start = 0;
  for (size_t i = 0; i <= domain.size(); ++i) {
    if (i < domain.size() && domain[i] != '.') continue;
    std::string label = domain.substr(start, i - start);
    bool plain = true;
    for (char& c : label) {
      if (static_cast<unsigned char>(c) >= 0x80) plain = false;
      c = lower(c);
    }
    if (!plain) {
      auto points = utf8_to_u32(label);
      if (!points) return failure("invalid international domain name");
      auto code = punycode(*points);
      if (!code) return failure("invalid international domain name");
      label = "xn--" + *code;
    }
    ascii += label;
    if (i < domain.size()) ascii += '.';
    start = i + 1;
  }
  if (ascii.empty()) return failure("empty host");
  for (unsigned char c : ascii)
    if (forbidden_domain_char(c)) return failure("invalid domain character");
  if (ends_in_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    if (!v4) return failure("invalid IPv4 address");
    return R(std::in_place_index<0>, *v4);
  }
  return R(std::in_place_index<0>, ascii);
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 || s.size() == 6) {
    std::string t;
    for (char c : s) t.push_back(lower(c));
    return t == ".%2e" || t == "%2e." || t == "%2e%2e";
  }
  return false;
}

// Resolves a hierarchical path ("/a/./b/../c") into its segments.
std::string normalize_path(std::string_view path, bool special) {
  std::vector<std::string> segments;
  size_t i = 0;
  if (!path.empty() && (path[0] == '/' || (special && path[0] == '\\'))) i = 1;
  size_t start = i;
  for (; i <= path.size(); ++i) {
    bool sep = i == path.size() || path[i] == '/' || (special && path[i] == '\\');
    if (!sep) continue;
    std::string_view seg = path.substr(start, i - start);
    bool last = i == path.size();
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, Set::path));
    }
    start = i + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

std::variant<Url, std::string> parse_url(std::string_view text) {
  using R = std::variant<Url, std::string>;
  if (text.size() > 0xFFFFFFFFull) return R(std::in_place_index<1>, "URLs more than 4 GB are not supported");
  // Trim C0 controls and spaces at both ends; drop tabs and newlines anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  size_t colon = input.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 && is_alpha(input[0]);
  for (size_t i = 1; has_scheme && i < colon; ++i) {
    char c = input[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) has_scheme = false;
  }
  if (!has_scheme) return R(std::in_place_index<1>, "relative URL without a base");
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) scheme.push_back(lower(input[i]));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  bool special = std::find(std::begin(kSpecial), std::end(kSpecial), scheme) != std::end(kSpecial);

  // Split off fragment and query first; they end the URL wherever they appear.
  std::optional<std::string> fragment, query;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = encode(rest.substr(hash + 1), Set::fragment);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = encode(rest.substr(q + 1), special ? Set::special_query : Set::query);
    rest = rest.substr(0, q);
  }

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::string out = scheme + ":";
  bool has_authority = special || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/');
  if (scheme == "file") {
    // file: an optional host after two slashes, then the path.
    size_t i = 0;
    while (i < rest.size() && i < 2 && is_slash(rest[i])) ++i;
    std::string host;
    std::string_view path = rest.substr(i);
    if (i == 2) {
      size_t end = 0;
      while (end < path.size() && !is_slash(path[end])) ++end;
      std::string_view raw = path.substr(0, end);
      path = path.substr(end);
      if (!raw.empty()) {
        auto h = parse_host(raw, true);
        if (h.index() == 1) return R(std::in_place_index<1>, std::get<1>(h));
        host = std::get<0>(h);
        if (host == "localhost") host.clear();
      }
    }
    out += "//" + host + normalize_path(path, true);
  } else if (has_authority) {
    size_t i = 0;
    while (i < rest.size() && (special ? is_slash(rest[i]) : (i < 2 && rest[i] == '/'))) ++i;
    std::string_view after = rest.substr(i);
    size_t end = 0;
    while (end < after.size() && !is_slash(after[end])) ++end;
    std::string_view authority = after.substr(0, end);
    std::string_view path = after.substr(end);
    std::string userinfo;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view creds = authority.substr(0, at);
      authority = authority.substr(at + 1);
      size_t c = creds.find(':');
      std::string user = encode(creds.substr(0, c), Set::userinfo);
      std::string pass = c == std::string_view::npos ? "" : encode(creds.substr(c + 1), Set::userinfo);
      if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
    }
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    size_t bracket_end = authority.rfind(']');
    size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && (bracket_end == std::string_view::npos || port_colon > bracket_end)) {
      host_text = authority.substr(0, port_colon);
      port_text = authority.substr(port_colon + 1);
    }
    if (host_text.empty()) {
      if (special || !userinfo.empty() || port_text) return R(std::in_place_index<1>, "empty host");
    }
    std::string host;
    if (!host_text.empty()) {
      auto h = parse_host(host_text, special);
      if (h.index() == 1) return R(std::in_place_index<1>, std::get<1>(h));
      host = std::get<0>(h);
    }
    std::string port;
    if (port_text && !port_text->empty()) {
      unsigned long value = 0;
      for (char c : *port_text) {
        if (!is_digit(c)) return R(std::in_place_index<1>, "invalid port number");
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return R(std::in_place_index<1>, "invalid port number");
      }
      if (static_cast<int>(value) != default_port(scheme)) port = ":" + std::to_string(value);
    }
    out += "//" + userinfo + host + port;
    if (special || !path.empty()) out += normalize_path(path, special);
  } else if (!rest.empty() && rest[0] == '/') {
    out += normalize_path(rest, false);
  } else {
    out += encode(rest, Set::c0);  // an opaque path
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return Url{out};
}

}  // namespace brisel::records
