// The web tools' engine of last resort: one direct HTTP GET of a page, its HTML reduced to
// text, and the URL rule every web URL passes. Model-chosen URLs are checked at every
// redirect hop: no link-local or cloud metadata addresses and none of the app's own
// loopback services (other loopback hosts, such as a dev server, stay reachable).
//
//   if (!webURL(url)) throw CommandFailure("Provide an absolute HTTP(S) URL without embedded credentials.");
//   WebResult page = fetchDirectHTTP(url);         // throws command::CommandFailure
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velinto::native::web {

// The string when it is an absolute http(s) URL with a host and no credentials, free of
// whitespace, line breaks and backslashes; none otherwise. Nothing is normalised.
std::optional<std::string> webURL(std::string_view text);

// Tags and scripts removed, block tags as line breaks, the five common entities decoded,
// whitespace runs folded, empty lines dropped.
std::string stripHTMLToText(std::string_view html);

struct WebResult {
  std::string url;  // final, after redirects
  std::optional<int> status;
  std::string engine = "http-native";
  std::string text;
  bool truncated = false;
  std::string format;  // "text" (from HTML) or "plain"
};

struct DirectFetchOptions {
  std::size_t maxBodyBytes = 2'000'000;
  std::size_t maxTextChars = 24'000;
  int maxRedirects = 10;
  // Loopback ports of the app's own services, never fetched for the model.
  std::set<std::uint16_t> reservedLoopbackPorts{18090, 18091, 18092, 18093, 8123, 8124, 8129, 4040};
};

// Throws CommandFailure: the URL rule's sentence, a refused destination, or the transport's.
WebResult fetchDirectHTTP(const std::string& url, const DirectFetchOptions& options = {});

}  // namespace velinto::native::web
