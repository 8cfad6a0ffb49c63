#include "engine/board/device_assertion.hpp"

#include "base/uuid.hpp"
#include "engine/board/failure_record.hpp"
#include "engine/board/private_files.hpp"
#include "engine/records/member_forms.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace brisel::board {

namespace {

using records::Value;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a space, "%XX" a byte.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string b64url(std::string_view bytes) { return records::base64url_encode(bytes); }

bool is_blake3_digest(const std::string& d) {
  if (d.size() != 71 || d.rfind("blake3:", 0) != 0) return false;
  return std::all_of(d.begin() + 7, d.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

base::Result<std::string> board_target_url(const records::board::Config& config, std::string_view relative_path) {
  auto enrollment = require_board_enrollment(config);
  if (!enrollment) return enrollment.error();
  const std::string text =
      config.serviceOrigin + "/api/boards/" + enrollment->boardId + "/" + std::string(relative_path);
  auto parsed = records::parse_url(text);
  if (auto* message = std::get_if<std::string>(&parsed)) return board_failure(*message);
  std::string href = std::get<records::Url>(parsed).href;
  auto url = boost::urls::parse_uri(href);
  if (!url) return board_failure(url.error().message());
  std::string origin = std::string(url->scheme()) + "://" + std::string(url->encoded_host());
  if (url->has_port()) origin += ":" + std::string(url->port());
  if (origin != config.serviceOrigin || url->has_fragment()) return board_failure("Board target origin mismatch");
  if (!url->has_query()) return href;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view query = url->encoded_query();
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    pairs.emplace_back(form_decode(part.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1)));
  }
  const std::string base = href.substr(0, href.find('?'));
  if (pairs.empty()) return href;
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string sorted;
  for (const auto& [name, value] : pairs) {
    if (!sorted.empty()) sorted += '&';
    sorted += form_encode(name) + "=" + form_encode(value);
  }
  return base + "?" + sorted;
}

base::Result<std::string> sign_board_device_assertion(const BoardCredentials& credentials, std::string_view method,
                                                      const std::string& target_url, std::string_view body,
                                                      const std::optional<std::string>& body_digest,
                                                      std::int64_t now_ms) {
  const auto& config = credentials.config;
  if (auto r = validate_board_credentials(config); !r) return r.error();
  auto enrollment = require_board_enrollment(config);
  if (!enrollment) return enrollment.error();
  if (!enrollment->deviceEnabled || enrollment->authorizationExpiresAt <= now_ms)
    return board_failure(board_operation_failure_json(
        "device_proof", "identity_refresh_required", "authorization",
        "Existing board device grant disabled/expired; refresh through owning setup"));
  Value header = Value::object();
  header.set("alg", "ES256");
  header.set("typ", kDeviceAssertionType);
  Value claims = Value::object();
  claims.set("aud", kDeviceAssertionAudience);
  if (body_digest) {
    if (!is_blake3_digest(*body_digest)) return board_failure("Invalid supplied BLAKE3 body binding");
    claims.set("bodyDigest", *body_digest);
  }
  claims.set("bodyLength", Value(static_cast<std::uint64_t>(body.size())));
  claims.set("htm", method);
  claims.set("htu", target_url);
  claims.set("iat", Value(static_cast<std::int64_t>(now_ms / 1000)));
  claims.set("iss", config.deviceId);
  claims.set("jti", base::Uuid::v4().str());
  if (credentials.writer_fence) {
    claims.set("writerEpoch", credentials.writer_epoch);
    claims.set("writerFence", *credentials.writer_fence);
  }
  const std::string signing_input = b64url(records::to_text(header)) + "." + b64url(records::to_text(claims)) + ".";
  auto key = board_signing_key(config);
  if (!key) return key.error();
  std::string message = signing_input;
  message.append(body);
  auto signature = key->sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                           message.size()));
  if (!signature) return signature.error();
  return signing_input + b64url(std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
}

}  // namespace brisel::board
