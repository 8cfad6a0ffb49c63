#include "model-server/instant/runtime/ki_core.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace ki {

uint64_t dtypeSize(DType t) {
  switch (t) {
    case DType::F32: return 4;
    case DType::BF16: return 2;
    case DType::F16: return 2;
    case DType::U8: return 1;
    case DType::I32: return 4;
    case DType::I64: return 8;
    case DType::BOOL: return 1;
  }
  return 0;
}

const char* dtypeName(DType t) {
  switch (t) {
    case DType::F32: return "F32";
    case DType::BF16: return "BF16";
    case DType::F16: return "F16";
    case DType::U8: return "U8";
    case DType::I32: return "I32";
    case DType::I64: return "I64";
    case DType::BOOL: return "BOOL";
  }
  return "?";
}

int32_t dtypeCode(DType t) {
  const auto v = static_cast<uint32_t>(t);
  return v <= 4 ? static_cast<int32_t>(v) : -1;
}

float hwBf16(float value) {
  uint32_t u;
  std::memcpy(&u, &value, 4);
  if ((u & 0x7F800000u) != 0x7F800000u) {
    u += ((u >> 16) & 1u) + 0x7FFFu;
    u &= 0xFFFF0000u;
  } else {
    // Infinity or NaN: a NaN whose payload sits only in the low bits must not become an
    // infinity, so it keeps the quiet bit.
    const bool lowPayload = (u & 0x7FFFu) != 0;
    u &= 0xFFFF0000u;
    if (lowPayload) u |= 0x400000u;
  }
  float out;
  std::memcpy(&out, &u, 4);
  return out;
}

void Error::set(int32_t status, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  code = status;
  message = text;
}

void publishError(KestrumInstantError* out, const Error& error) {
  if (out == nullptr) return;
  out->status = error.code;
  const size_t n = std::min<size_t>(error.message.size(), sizeof out->message - 1);
  std::memcpy(out->message, error.message.data(), n);
  out->message[n] = '\0';
}

std::shared_ptr<Buffer> Buffer::owned(uint64_t bytes, std::string label) {
  auto b = std::make_shared<Buffer>();
  b->storage_.reset(new uint8_t[bytes]());  // zero-filled, like fresh device memory
  b->data_ = b->storage_.get();
  b->length_ = bytes;
  b->label_ = std::move(label);
  return b;
}

std::shared_ptr<Buffer> Buffer::borrowed(const uint8_t* data, uint64_t length, std::string label) {
  auto b = std::make_shared<Buffer>();
  // Weight buffers are never written; the non-const pointer only serves the shared type.
  b->data_ = const_cast<uint8_t*>(data);
  b->length_ = length;
  b->label_ = std::move(label);
  return b;
}

static int64_t shapeNumel(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

int64_t Tensor::numel() const { return shapeNumel(shape); }
int64_t WRef::numel() const { return shapeNumel(shape); }

std::string Tensor::describe() const {
  std::string s = name + " [";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  s += "] ";
  s += dtypeName(dtype);
  return s;
}

WRef makeRef(const Tensor& tensor, std::shared_ptr<Buffer> buffer) {
  WRef r;
  r.buffer = std::move(buffer);
  r.offset = tensor.offset;
  r.dtype = tensor.dtype;
  r.shape = tensor.shape;
  return r;
}

double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * static_cast<uint64_t>(page) : 0;
}

uint64_t peakResidentBytes() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // Linux reports kilobytes
}

}  // namespace ki

extern "C" {

int32_t kestrum_instant_version(void) { return 10000; }

const char* kestrum_instant_version_string(void) {
  static char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d", 1, 0, 0);
  return text;
}

const char* kestrum_instant_status_string(int32_t status) {
  switch (status) {
    case KESTRUM_INSTANT_OK: return "ok";
    case KESTRUM_INSTANT_INVALID_ARGUMENT: return "invalid argument";
    case KESTRUM_INSTANT_IO_ERROR: return "i/o error";
    case KESTRUM_INSTANT_MALFORMED_PACK: return "malformed pack";
    case KESTRUM_INSTANT_METAL_DEVICE_ERROR: return "metal device error";
    case KESTRUM_INSTANT_KERNEL_ERROR: return "kernel error";
    case KESTRUM_INSTANT_MISSING_TENSOR: return "missing tensor";
    case KESTRUM_INSTANT_SHAPE_MISMATCH: return "shape mismatch";
    case KESTRUM_INSTANT_INVALID_STATE: return "invalid state";
  }
  return "unknown status";
}

const char* kestrum_instant_error_message(const KestrumInstantError* error) {
  return error ? error->message : "";
}

}  // extern "C"
