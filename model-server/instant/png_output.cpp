#include "model-server/instant/png_output.hpp"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace qx11 {
namespace {

constexpr const char* kSizeMessage = "png: the pixel buffer is not width * height * 3 bytes";

bool sizeMatches(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
  return static_cast<uint64_t>(width) * 3 * height == pixels.size();
}

// Encodes through libpng into sink; false when libpng reports an error (it longjmps here).
template <typename Sink>
bool encodePng(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, Sink& sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(
      png, &sink,
      [](png_structp p, png_bytep data, png_size_t length) {
        if (!static_cast<Sink*>(png_get_io_ptr(p))->write(data, length)) png_error(p, "write failed");
      },
      [](png_structp) {});
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  const size_t stride = static_cast<size_t>(width) * 3;
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, pixels.data() + stride * y);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct FileSink {
  FILE* f;
  bool write(const uint8_t* data, size_t n) { return std::fwrite(data, 1, n, f) == n; }
};

struct StringSink {
  std::string out;
  bool write(const uint8_t* data, size_t n) {
    out.append(reinterpret_cast<const char*>(data), n);
    return true;
  }
};

}  // namespace

bool qx11InstantWritePng(const std::string& path, const std::vector<uint8_t>& pixels, uint32_t width,
                         uint32_t height, std::string& error) {
  if (!sizeMatches(pixels, width, height)) {
    error = kSizeMessage;
    return false;
  }
  if (width == 0 || height == 0 || width > PNG_USER_WIDTH_MAX || height > PNG_USER_HEIGHT_MAX) {
    error = "png: CGImageCreate failed";
    return false;
  }
  // A temporary file beside the target, renamed over it once complete.
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  // mkstemp creates 0600; an image is an ordinary readable file.
  FILE* f = fd >= 0 && ::fchmod(fd, 0644) == 0 ? ::fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
    }
    error = "png: cannot create " + path;
    return false;
  }
  FileSink sink{f};
  bool ok = encodePng(pixels, width, height, sink);
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(::fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    std::remove(temp.c_str());
    error = "png: cannot finalize " + path;
    return false;
  }
  return true;
}

bool qx11InstantPngBase64(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, std::string& base64,
                          std::string& error) {
  // The buffer is checked here too: encoding a short buffer would read past its end.
  if (!sizeMatches(pixels, width, height)) {
    error = kSizeMessage;
    return false;
  }
  if (width == 0 || height == 0 || width > PNG_USER_WIDTH_MAX || height > PNG_USER_HEIGHT_MAX) {
    error = "png: CoreGraphics could not take the pixel buffer";
    return false;
  }
  StringSink sink;
  if (!encodePng(pixels, width, height, sink)) {
    error = "png: cannot finalize the PNG";
    return false;
  }
  base64 = base64Encode(sink.out);
  return true;
}

std::string base64Encode(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace qx11
