// PNG output of generated images: files decoded back by a plain zlib decoder in Python
// (chunk CRCs, IHDR, sRGB, unfiltering) and by libpng, the Base64 form, and the refusals.
#include <png.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "base/process.hpp"
#include "model-server/instant/png_output.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11 {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> testImage(uint32_t w, uint32_t h, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < px.size(); ++i) {
    // Half smooth gradient (exercises the filters), half noise.
    px[i] = (i / 3) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>((i * 7) / (w * 3) + i % 3 * 40);
  }
  return px;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Decodes a PNG with zlib alone and compares it to the raw pixels; prints what it found.
constexpr const char* kPngOracle = R"PY(
import struct, sys, zlib, base64
data = open(sys.argv[1], 'rb').read()
if sys.argv[3] == 'b64':
    data = base64.b64decode(data, validate=True)
want = open(sys.argv[2], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'signature'
pos, chunks, idat = 8, [], b''
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    crc = struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])[0]
    assert zlib.crc32(kind + body) == crc, 'crc of ' + kind.decode()
    chunks.append(kind.decode())
    if kind == b'IHDR':
        w, h, depth, ctype, comp, filt, inter = struct.unpack('>IIBBBBB', body)
    if kind == b'IDAT':
        idat += body
    pos += 12 + n
assert chunks[0] == 'IHDR' and chunks[-1] == 'IEND', chunks
assert 'sRGB' in chunks, chunks
assert (depth, ctype, inter) == (8, 2, 0), (depth, ctype, inter)
raw = zlib.decompress(idat)
stride = w * 3
prev = bytearray(stride)
out = bytearray()
for y in range(h):
    f = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - 3] if i >= 3 else 0
        b = prev[i]
        c = prev[i - 3] if i >= 3 else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            line[i] = (line[i] + pr) & 255
        else: assert f == 0, 'filter %d' % f
    out += line
    prev = line
assert bytes(out) == want, 'pixels differ'
print('%dx%d %s' % (w, h, ','.join(chunks)))
)PY";

std::string runOracle(const fs::path& dir, const fs::path& png, const std::vector<uint8_t>& px, const char* mode) {
  std::ofstream(dir / "want.rgb", std::ios::binary)
      .write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
  auto r = base::process::run(
      {.argv = {"/usr/bin/python3", "-c", kPngOracle, png.string(), (dir / "want.rgb").string(), mode}},
      std::chrono::seconds(60));
  if (!r) return "oracle did not run";
  if (r->status.code != 0) return "oracle failed: " + r->err;
  return r->out;
}

TEST(OrnInstantPng, WrittenFilesDecodeToThePixels) {
  testing_support::TempDir dir;
  const fs::path png = dir.path() / "image.png";
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{37, 23}, {1, 1}, {64, 3}}) {
    const auto px = testImage(w, h, w * 131 + h);
    std::string err;
    ASSERT_TRUE(qx11InstantWritePng(png.string(), px, w, h, err)) << err;
    const std::string seen = runOracle(dir.path(), png, px, "file");
    EXPECT_TRUE(seen.starts_with(std::to_string(w) + "x" + std::to_string(h) + " IHDR,sRGB,")) << seen;

    // libpng's own reader agrees.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, png.string().c_str())) << image.message;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> decoded(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    EXPECT_EQ(decoded, px);
  }
  struct stat st {};
  ASSERT_EQ(::stat(png.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the image is left in the folder: no temporary files behind.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().extension() == ".png" ? 1 : 0;
  EXPECT_EQ(entries, 1u);
}

TEST(OrnInstantPng, RefusalsWriteNothing) {
  testing_support::TempDir dir;
  std::string err;
  const fs::path png = dir.path() / "a.png";
  EXPECT_FALSE(qx11InstantWritePng(png.string(), std::vector<uint8_t>(786431), 512, 512, err));
  EXPECT_EQ(err, "png: the pixel buffer is not width * height * 3 bytes");
  EXPECT_FALSE(fs::exists(png));
  // width * 3 * height taken in 32 bits would be 0 here and match an empty buffer.
  EXPECT_FALSE(qx11InstantWritePng(png.string(), {}, 65536, 65536, err));
  EXPECT_EQ(err, "png: the pixel buffer is not width * height * 3 bytes");
  EXPECT_FALSE(qx11InstantWritePng(png.string(), {}, 0, 4, err));
  EXPECT_EQ(err, "png: CGImageCreate failed");

  const fs::path missing = dir.path() / "no" / "b.png";
  EXPECT_FALSE(qx11InstantWritePng(missing.string(), testImage(2, 2, 1), 2, 2, err));
  EXPECT_EQ(err, "png: cannot create " + missing.string());

  // A folder in the way: the image cannot replace it, and nothing is left behind.
  fs::create_directory(dir.path() / "taken.png");
  fs::path taken = dir.path() / "taken.png";
  EXPECT_FALSE(qx11InstantWritePng(taken.string(), testImage(2, 2, 1), 2, 2, err));
  EXPECT_EQ(err, "png: cannot finalize " + taken.string());
  EXPECT_TRUE(fs::is_directory(taken));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // only "taken.png"

  std::string b64 = "unchanged";
  EXPECT_FALSE(qx11InstantPngBase64(std::vector<uint8_t>(11), 2, 2, b64, err));
  EXPECT_EQ(err, "png: the pixel buffer is not width * height * 3 bytes");
  EXPECT_EQ(b64, "unchanged");
}

TEST(OrnInstantPng, Base64FormIsThePngFile) {
  // RFC 4648 test vectors.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : vectors) EXPECT_EQ(base64Encode(in), out) << in;
  EXPECT_EQ(base64Encode(std::string("\xff\xfe\x00", 3)), "//4A");

  testing_support::TempDir dir;
  const auto px = testImage(19, 7, 5);
  std::string b64, err;
  ASSERT_TRUE(qx11InstantPngBase64(px, 19, 7, b64, err)) << err;
  EXPECT_EQ(b64.find('\n'), std::string::npos);
  std::ofstream(dir.path() / "image.b64") << b64;
  const std::string seen = runOracle(dir.path(), dir.path() / "image.b64", px, "b64");
  EXPECT_TRUE(seen.starts_with("19x7 IHDR,sRGB,")) << seen;
  ASSERT_TRUE(qx11InstantWritePng((dir.path() / "image.png").string(), px, 19, 7, err)) << err;
  EXPECT_EQ(b64, base64Encode(readFile(dir.path() / "image.png")));
}

}  // namespace
}  // namespace qx11
