#include "direct_fetch.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <boost/url.hpp>
#include <cstring>

#include "app/command/command_failure.hpp"
#include "base/utf8.hpp"
#include "http_stream.hpp"

namespace velinto::native::web {
namespace {

using command::CommandFailure;

bool isUnicodeWhitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Why the model may not fetch this destination, or none.
std::optional<std::string> refusedDestination(const std::string& host, std::uint16_t port,
                                              const DirectFetchOptions& options) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;  // curl reports it
  std::optional<std::string> refusal;
  for (addrinfo* a = found; a && !refusal; a = a->ai_next) {
    bool linkLocal = false, loopback = false;
    if (a->ai_family == AF_INET) {
      const std::uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
      linkLocal = (ip >> 16) == 0xA9FE;                   // 169.254.0.0/16, the cloud metadata service included
      loopback = (ip >> 24) == 127 || ip == 0;            // 127.0.0.0/8 and 0.0.0.0
    } else if (a->ai_family == AF_INET6) {
      const auto& b = reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr.s6_addr;
      static const unsigned char kMetadata6[16] = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
      const bool mapped = std::memcmp(b, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0;
      linkLocal = (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || std::memcmp(b, kMetadata6, 16) == 0 ||
                  (mapped && b[12] == 169 && b[13] == 254);
      loopback = IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(b)) || IN6_IS_ADDR_UNSPECIFIED(reinterpret_cast<const in6_addr*>(b)) ||
                 (mapped && b[12] == 127);
    }
    if (linkLocal) refusal = "web_fetch does not fetch link-local or cloud metadata addresses (" + host + ").";
    else if (loopback && options.reservedLoopbackPorts.count(port))
      refusal = "web_fetch does not fetch the app's own local services (" + host + ":" + std::to_string(port) + ").";
  }
  ::freeaddrinfo(found);
  return refusal;
}

// The body as text: UTF-8, without a character the cap cut in half; else Latin-1.
std::string decodeBody(std::string bytes, bool cut) {
  if (base::utf8::is_valid(bytes)) return bytes;
  if (cut) {
    for (size_t drop = 1; drop <= 3 && drop < bytes.size(); ++drop)
      if (base::utf8::is_valid(std::string_view(bytes).substr(0, bytes.size() - drop))) return bytes.substr(0, bytes.size() - drop);
  }
  std::string out;
  for (unsigned char c : bytes) base::utf8::append(out, c);
  return out;
}

}  // namespace

std::optional<std::string> webURL(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = base::utf8::decode(text, i);
    if (!c) return std::nullopt;
    if (isUnicodeWhitespace(*c) || *c == '\\') return std::nullopt;
  }
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  std::string scheme = u->scheme();
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (u->encoded_host().empty() || u->has_userinfo()) return std::nullopt;
  return std::string(text);
}

std::string stripHTMLToText(std::string_view html) {
  std::string s(html);
  for (const char* tag : {"script", "style", "noscript", "svg"}) {
    const RE2 element(std::string("(?i)<") + tag + "[^>]*>[\\s\\S]*?</" + tag + ">");
    RE2::GlobalReplace(&s, element, " ");
  }
  static const RE2 block("(?i)</?(?:p|div|br|li|h[1-6]|tr|section|article|header|footer|main)[^>]*>");
  RE2::GlobalReplace(&s, block, "\n");
  static const RE2 tag("<[^>]+>");
  RE2::GlobalReplace(&s, tag, " ");
  const std::pair<const char*, const char*> entities[] = {{"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"},
                                                          {"&gt;", ">"},   {"&quot;", "\""}, {"&#39;", "'"}};
  for (const auto& [from, to] : entities) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + std::strlen(from)) out += s.substr(pos, hit - pos) + to;
    s = out + s.substr(pos);
  }
  std::string result, line, word;
  bool lineHasText = false;
  auto flushWord = [&] {
    if (word.empty()) return;
    if (!line.empty()) line += ' ';
    line += word;
    word.clear();
    lineHasText = true;
  };
  auto flushLine = [&] {
    flushWord();
    if (lineHasText) result += (result.empty() ? "" : "\n") + line;
    line.clear();
    lineHasText = false;
  };
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    auto c = base::utf8::decode(s, i);
    if (!c) {
      word += s[i++];
      continue;
    }
    const bool lineBreak = (*c >= 0x0A && *c <= 0x0D) || *c == 0x85 || *c == 0x2028 || *c == 0x2029;
    if (lineBreak) {
      flushLine();
    } else if (isUnicodeWhitespace(*c)) {
      flushWord();
    } else {
      word.append(s, start, i - start);
    }
  }
  flushLine();
  return result;
}

WebResult fetchDirectHTTP(const std::string& url, const DirectFetchOptions& options) {
  if (!webURL(url)) throw CommandFailure("Provide an absolute HTTP(S) URL without embedded credentials.");
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto parsed = boost::urls::parse_uri(current);
    const bool https = parsed->scheme() == "https" || parsed->scheme() == "HTTPS";
    const std::uint16_t port = parsed->has_port() ? static_cast<std::uint16_t>(parsed->port_number()) : (https ? 443 : 80);
    if (auto refusal = refusedDestination(parsed->host(), port, options)) throw CommandFailure(*refusal);

    HttpExchange ex{.url = current, .method = "GET", .headers = {
        {"User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:159.0) Gecko/20100101 Firefox/159.0"},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"}}};
    ex.idleTimeoutSeconds = 25;
    HttpHead head;
    std::string body;
    bool cut = false;
    auto outcome = performHttpExchange(
        ex, HttpRoute::internet, [&](const HttpHead& h) { head = h; },
        [&](std::string_view bytes) {
          // Stop reading at the cap rather than holding a whole oversized page.
          const size_t room = options.maxBodyBytes - body.size();
          if (bytes.size() > room) {
            body.append(bytes.substr(0, room));
            cut = true;
            return false;
          }
          body.append(bytes);
          return body.size() < options.maxBodyBytes;
        },
        base::CancelToken{});
    if (outcome.error) throw CommandFailure("Could not fetch " + current + ": " + *outcome.error + ".");
    if (!outcome.headSeen) throw CommandFailure("Direct fetch returned a non-HTTP response.");
    if (outcome.stoppedByReader) cut = true;

    if (head.status >= 300 && head.status < 400) {
      if (auto location = head.header("Location")) {
        if (hop >= options.maxRedirects) throw CommandFailure("Too many redirects from " + url + ".");
        boost::urls::url next;
        auto ref = boost::urls::parse_uri_reference(*location);
        if (!ref || boost::urls::resolve(*parsed, *ref, next).has_error())
          throw CommandFailure("Provide an absolute HTTP(S) URL without embedded credentials.");
        const std::string nextText(next.buffer());
        if (!webURL(nextText)) throw CommandFailure("Provide an absolute HTTP(S) URL without embedded credentials.");
        current = nextText;
        continue;
      }
    }

    std::string contentType = head.header("Content-Type").value_or("");
    for (auto& ch : contentType) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool isHTML = contentType.find("html") != std::string::npos;
    std::string text = decodeBody(std::move(body), cut);
    if (isHTML) text = stripHTMLToText(text);
    WebResult r;
    r.url = current;
    r.status = head.status;
    r.format = isHTML ? "text" : "plain";
    std::string head24 = base::utf8::first_chars(text, options.maxTextChars);
    r.truncated = head24.size() < text.size();
    r.text = std::move(head24);
    return r;
  }
}

}  // namespace velinto::native::web
