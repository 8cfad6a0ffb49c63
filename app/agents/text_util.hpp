// Small text helpers of the agent clients: trimming, cutting by characters, UUIDs, URLs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velinto::agents::text {

// Trims spaces, tabs, line breaks and the Unicode spaces at both ends.
std::string trimmed(std::string_view s);
// The first `limit` user-perceived characters (combining marks, variation selectors and
// joined emoji stay with their base), never splitting UTF-8 sequences.
std::string prefixCharacters(std::string_view s, size_t limit);
// The first `maxBytes` bytes decoded as UTF-8; a character cut at the end becomes U+FFFD.
std::string prefixBytesLossy(std::string_view s, size_t maxBytes);
bool isValidUTF8(std::string_view s);
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);
// A random version-4 UUID in canonical form.
std::string newUUID(bool upperCase = true);
std::vector<std::string> split(std::string_view s, char separator);
std::string joined(const std::vector<std::string>& parts, std::string_view separator);
bool contains(std::string_view haystack, std::string_view needle);
bool endsWith(std::string_view s, std::string_view suffix);
bool startsWith(std::string_view s, std::string_view prefix);

// Resource links: a "file://" URL or a plain absolute path.
std::string linkAbsoluteString(const std::string& link);  // always a URL
std::string linkFilePath(const std::string& link);        // the file-system path
std::string linkLastPathComponent(const std::string& link);

}  // namespace velinto::agents::text
