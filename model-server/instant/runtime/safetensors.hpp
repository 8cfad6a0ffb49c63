// Weight files in the safetensors format: an 8-byte little-endian header length, a JSON
// header naming each tensor's dtype, shape and data offsets, then the raw data. The file
// is mapped read-only and never copied; tensors are handed out as references into the
// one buffer over the mapping, so they stay valid only while the file stays open.
//
//   ki::SafetensorsFile file;
//   ki::Error err;
//   ki::WRef w;
//   if (!file.open(path, err) || !ki::takeTensor(file, "proj.weight", {64, 32}, w, err)) ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model-server/instant/runtime/ki_core.hpp"

namespace ki {

class SafetensorsFile {
 public:
  SafetensorsFile() = default;
  ~SafetensorsFile() { close(); }
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  // Closes whatever was open, then maps and parses path. On failure the file stays closed
  // and err carries status 2 (i/o), 3 (malformed) or 4.
  bool open(const std::string& path, Error& err);
  void close();

  const Tensor* find(const std::string& name) const;
  // Status 6 when absent (listing present names that end with the requested one).
  const Tensor* require(const std::string& name, Error& err) const;
  // Status 6 when absent, 7 when the shape differs from wanted.
  const Tensor* requireShape(const std::string& name, const std::vector<int64_t>& wanted, Error& err) const;

  const std::string& path() const { return path_; }
  bool isOpen() const { return fd_ >= 0; }
  uint64_t fileSize() const { return fileSize_; }
  const std::shared_ptr<Buffer>& buffer() const { return buffer_; }
  const std::vector<Tensor>& tensors() const { return tensors_; }

 private:
  bool parseHeader(Error& err);

  std::string path_;
  int fd_ = -1;
  const uint8_t* base_ = nullptr;
  uint64_t fileSize_ = 0;
  uint64_t mappedBytes_ = 0;
  std::shared_ptr<Buffer> buffer_;
  std::vector<Tensor> tensors_;
};

// On success out references the tensor in the file's buffer; on failure out is unchanged.
// Neither checks the element type: each caller checks the types it reads.
bool takeTensor(const SafetensorsFile& file, const std::string& name, const std::vector<int64_t>& wanted, WRef& out,
                Error& err);
bool takeTensorAnyShape(const SafetensorsFile& file, const std::string& name, WRef& out, Error& err);

}  // namespace ki
