// Generated images out of the instant pipeline: RGB8 pixels (rows top to bottom, R G B per
// pixel) written as an sRGB PNG file or encoded as PNG bytes in Base64.
//
//   std::string err;
//   if (!qx11InstantWritePng("/tmp/a.png", pixels, 512, 512, err)) fail(err);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx11 {

// Replaces path only once the whole file is written: a failed write leaves no partial file
// and keeps an older image at that path.
bool qx11InstantWritePng(const std::string& path, const std::vector<uint8_t>& pixels, uint32_t width,
                         uint32_t height, std::string& error);
bool qx11InstantPngBase64(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, std::string& base64,
                          std::string& error);

// Standard alphabet, "=" fill, no line breaks.
std::string base64Encode(const std::string& bytes);

}  // namespace qx11
