// The instant runtime's shared vocabulary: element types, the error record, buffers on
// the CPU layer and references to tensors inside memory-mapped weight files.
//
//   ki::Error err;
//   if (!file.open(path, err)) ki::publishError(out, err);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model-server/instant/runtime/kestrum_instant.h"

namespace ki {

enum class DType : uint32_t { F32 = 0, BF16 = 1, F16 = 2, U8 = 3, I32 = 4, I64 = 5, BOOL = 6 };
// Marks an element type this build does not read; never a valid type.
inline constexpr DType kUnsupportedDType = static_cast<DType>(63);

uint64_t dtypeSize(DType t);
const char* dtypeName(DType t);
int32_t dtypeCode(DType t);

// Rounds to bf16 precision (nearest, ties to even); NaNs stay NaNs.
float hwBf16(float value);

struct Error {
  int32_t code = 0;
  std::string message;
  // printf-style; the message is cut at 1023 characters.
  void set(int32_t status, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool ok() const { return code == 0; }
};

// Copies the error into a caller's C record (message cut at 511 characters); null is ignored.
void publishError(KestrumInstantError* out, const Error& error);

// Device memory on the CPU layer: host bytes that the "GPU" operations read and write.
// A buffer either owns its storage (alloc) or borrows it (a whole-file mapping, which the
// file that made it unmaps at close).
class Buffer {
 public:
  static std::shared_ptr<Buffer> owned(uint64_t bytes, std::string label);
  static std::shared_ptr<Buffer> borrowed(const uint8_t* data, uint64_t length, std::string label);
  uint8_t* contents() { return data_; }
  const uint8_t* contents() const { return data_; }
  uint64_t length() const { return length_; }
  const std::string& label() const { return label_; }

 private:
  std::unique_ptr<uint8_t[]> storage_;
  uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
  std::string label_;
};

struct DevPtr {
  std::shared_ptr<Buffer> buffer;
  uint64_t offset = 0;
  explicit operator bool() const { return buffer != nullptr; }
};

// One entry of a safetensors file; offset is absolute within the file.
struct Tensor {
  std::string name;
  DType dtype = kUnsupportedDType;
  std::vector<int64_t> shape;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
  int64_t numel() const;
  // "name [d0, d1] TYPE"
  std::string describe() const;
};

// Weights inside a mapped file: the file's buffer plus the tensor's byte offset.
struct WRef {
  std::shared_ptr<Buffer> buffer;
  uint64_t offset = 0;
  DType dtype = kUnsupportedDType;
  std::vector<int64_t> shape;
  int64_t numel() const;
  const uint8_t* bytes() const { return buffer ? buffer->contents() + offset : nullptr; }
};

WRef makeRef(const Tensor& tensor, std::shared_ptr<Buffer> buffer);

// Milliseconds of the monotonic clock; resident and peak resident bytes of this process
// (0 when the kernel cannot tell).
double nowMs();
uint64_t residentBytes();
uint64_t peakResidentBytes();

}  // namespace ki
