// Member forms that are JSON strings with a fixed form: UUIDs, socket addresses, URLs,
// checked texts (digests and the like), and byte strings.
//
//   struct Listener { base::Uuid generation; SocketAddr bind; };   // read and written
//   Codec<base::Uuid>: reads "{...}", "urn:uuid:...", 32 or 36 digits; writes 36 lowercase.
#pragma once

#include "base/uuid.hpp"
#include "engine/records/codec.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::records {

// ---- UUID ----
// Parses the four UUID text forms; on failure answers the parser's reason.
std::variant<base::Uuid, std::string> parse_uuid(std::string_view text);

template <>
struct Codec<base::Uuid> {
  static void decode(Source& s, base::Uuid& v);
  static void encode(Sink& k, const base::Uuid& v) { k.string(v.str()); }
  static bool is_none(const base::Uuid&) { return false; }
};

// ---- socket address ----
// "192.0.2.1:4040" or "[2001:db8::1]:4040"; written in its canonical form.
struct SocketAddr {
  std::string text;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

template <>
struct Codec<SocketAddr> {
  static void decode(Source& s, SocketAddr& v);
  static void encode(Sink& k, const SocketAddr& v) { k.string(v.text); }
  static bool is_none(const SocketAddr&) { return false; }
};

// ---- URL ----
// An absolute URL by the WHATWG URL Standard, held in its serialised form.
struct Url {
  std::string href;
  friend bool operator==(const Url&, const Url&) = default;
};
// Answers the URL, or the parser's reason ("relative URL without a base", ...).
std::variant<Url, std::string> parse_url(std::string_view text);

template <>
struct Codec<Url> {
  static void decode(Source& s, Url& v);
  static void encode(Sink& k, const Url& v) { k.string(v.href); }
  static bool is_none(const Url&) { return false; }
};

// ---- file path ----
struct FilePath {
  std::string path;
  friend bool operator==(const FilePath&, const FilePath&) = default;
};
template <>
struct Codec<FilePath> {
  static void decode(Source& s, FilePath& v) { v.path = s.string("path string"); }
  static void encode(Sink& k, const FilePath& v) { k.string(v.path); }
  static bool is_none(const FilePath&) { return false; }
};

// ---- checked texts ----
// A string member with a check of its own. Check answers the failure message, or an
// empty view when the text is fine. The failure ends decoding as the whole message.
using TextCheck = std::string_view (*)(std::string_view);

template <TextCheck Check>
struct Checked {
  std::string text;
  friend bool operator==(const Checked&, const Checked&) = default;
};

template <TextCheck Check>
struct Codec<Checked<Check>> {
  static void decode(Source& s, Checked<Check>& v) {
    v.text = s.string("a string");
    if (auto message = Check(v.text); !message.empty()) fail(std::string(message));
  }
  static void encode(Sink& k, const Checked<Check>& v) { k.string(v.text); }
  static bool is_none(const Checked<Check>&) { return false; }
};

// The skills digest check: empty when `text` is "blake3:" and 64 lowercase hex digits,
// otherwise the refusal as the skills error displays it ("DIGEST_MISMATCH: ...").
std::string_view check_blake3_digest(std::string_view text);
using Blake3Digest = Checked<check_blake3_digest>;

// True for "blake3:" followed by 64 lowercase hexadecimal digits.
bool is_blake3_digest(std::string_view text);
bool is_lower_hex(std::string_view text);

// ---- byte strings ----
// A fixed string usable as a template argument (the expecting text of a byte string).
template <size_t N>
struct FixedText {
  constexpr FixedText(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
  char text[N];
};

// Reads a JSON string (its bytes as they are) or an array of integers 0 to 255.
std::vector<uint8_t> read_byte_string(Source& s, std::string_view expecting);

// Bytes written as an array of integers.
template <FixedText Expecting>
struct ByteArray {
  std::vector<uint8_t> bytes;
  friend bool operator==(const ByteArray&, const ByteArray&) = default;
};

template <FixedText Expecting>
struct Codec<ByteArray<Expecting>> {
  static void decode(Source& s, ByteArray<Expecting>& v) { v.bytes = read_byte_string(s, Expecting.view()); }
  static void encode(Sink& k, const ByteArray<Expecting>& v) {
    k.begin_array();
    for (uint8_t b : v.bytes) k.u64(b);
    k.end_array();
  }
  static bool is_none(const ByteArray<Expecting>&) { return false; }
};

// ---- base64 (standard and URL-safe alphabets) ----
std::string base64url_encode(std::string_view bytes);  // no padding
// URL-safe alphabet, no padding; refuses "=", "+", "/" and impossible lengths.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);      // standard, padded
std::optional<std::string> base64_decode(std::string_view text);  // standard, padded

}  // namespace brisel::records
