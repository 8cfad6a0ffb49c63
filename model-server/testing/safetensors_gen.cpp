#include "model-server/testing/safetensors_gen.hpp"

#include <boost/json.hpp>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "model-server/engine/bf16.hpp"

namespace qx11::testgen {
namespace {

template <typename T>
std::string rawBytes(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

std::string lengthPrefix(uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

size_t pad16(size_t n) { return (n + 15) / 16 * 16; }

}  // namespace

SafetensorsTensor f32Tensor(std::string name, std::vector<int64_t> shape, const std::vector<float>& values) {
  return {std::move(name), "F32", std::move(shape), rawBytes(values)};
}

SafetensorsTensor bf16Tensor(std::string name, std::vector<int64_t> shape, const std::vector<float>& values) {
  std::vector<uint16_t> h;
  for (float v : values) h.push_back(f32ToBf16(v));
  return {std::move(name), "BF16", std::move(shape), rawBytes(h)};
}

SafetensorsTensor f16Tensor(std::string name, std::vector<int64_t> shape, const std::vector<float>& values) {
  std::vector<uint16_t> h;
  for (float v : values) h.push_back(f32ToF16(v));
  return {std::move(name), "F16", std::move(shape), rawBytes(h)};
}

SafetensorsTensor u8Tensor(std::string name, std::vector<int64_t> shape, const std::vector<uint8_t>& values) {
  return {std::move(name), "U8", std::move(shape), rawBytes(values)};
}

SafetensorsTensor i32Tensor(std::string name, std::vector<int64_t> shape, const std::vector<int32_t>& values) {
  return {std::move(name), "I32", std::move(shape), rawBytes(values)};
}

std::string safetensorsBytes(const std::vector<SafetensorsTensor>& tensors, const boost::json::object& metadata) {
  boost::json::object header;
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::string data;
  for (const auto& t : tensors) {
    const size_t begin = data.size();
    data += t.bytes;
    boost::json::array shape;
    for (int64_t d : t.shape) shape.push_back(d);
    header[t.name] = {{"dtype", t.dtype}, {"shape", shape}, {"data_offsets", {begin, data.size()}}};
    data.resize(pad16(data.size()), '\0');
  }
  std::string text = boost::json::serialize(header);
  // Blanks after the object keep the data section 16-byte aligned in the file.
  text.resize(pad16(8 + text.size()) - 8, ' ');
  return lengthPrefix(text.size()) + text + data;
}

void writeSafetensors(const std::filesystem::path& path, const std::vector<SafetensorsTensor>& tensors,
                      const boost::json::object& metadata) {
  const std::string bytes = safetensorsBytes(tensors, metadata);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string rawSafetensorsBytes(const std::string& header, size_t dataBytes) {
  return lengthPrefix(header.size()) + header + std::string(dataBytes, '\0');
}

}  // namespace qx11::testgen
