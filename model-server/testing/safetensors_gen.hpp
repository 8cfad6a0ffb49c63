// Test-only writer of safetensors files: the standard layout (8-byte little-endian header
// length, JSON header, data) with the header padded by blanks and every tensor's data
// starting on a 16-byte boundary, as well-formed weight files keep it.
//
//   writeSafetensors(dir / "codec.safetensors",
//                    {f32Tensor("proj.weight", {2, 3}, {1, 2, 3, 4, 5, 6}), u8Tensor("lut", {4}, {0, 1, 2, 3})});
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qx11::testgen {

struct SafetensorsTensor {
  std::string name;
  std::string dtype;  // as written in the header ("F32", "bfloat16", ...)
  std::vector<int64_t> shape;
  std::string bytes;  // raw little-endian element data
};

SafetensorsTensor f32Tensor(std::string name, std::vector<int64_t> shape, const std::vector<float>& values);
SafetensorsTensor bf16Tensor(std::string name, std::vector<int64_t> shape, const std::vector<float>& values);
SafetensorsTensor f16Tensor(std::string name, std::vector<int64_t> shape, const std::vector<float>& values);
SafetensorsTensor u8Tensor(std::string name, std::vector<int64_t> shape, const std::vector<uint8_t>& values);
SafetensorsTensor i32Tensor(std::string name, std::vector<int64_t> shape, const std::vector<int32_t>& values);

// The whole file as bytes; metadata, when not empty, is written as "__metadata__" first.
std::string safetensorsBytes(const std::vector<SafetensorsTensor>& tensors, const boost::json::object& metadata = {});
void writeSafetensors(const std::filesystem::path& path, const std::vector<SafetensorsTensor>& tensors,
                      const boost::json::object& metadata = {});

// A file whose header is the given text verbatim, followed by dataBytes zero bytes.
std::string rawSafetensorsBytes(const std::string& header, size_t dataBytes);

}  // namespace qx11::testgen
