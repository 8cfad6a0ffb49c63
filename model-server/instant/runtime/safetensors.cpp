#include "model-server/instant/runtime/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ki {
namespace {

// A forgiving reader over the header text: any failed read clears ok, and callers check
// ok once at the points where a message can name what went wrong.
struct Cursor {
  const char* p;
  const char* end;
  bool ok = true;

  void skipSpace() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  // The next non-blank byte, or 0 at the end.
  char peek() {
    skipSpace();
    return p < end ? *p : '\0';
  }
  bool consume(char c) {
    if (peek() != c) return false;
    ++p;
    return true;
  }

  std::string string() {
    std::string out;
    if (!consume('"')) {
      ok = false;
      return out;
    }
    while (p < end) {
      char c = *p++;
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p == end) {  // a backslash as the header's last byte stays as it is
        out += c;
        break;
      }
      c = *p++;
      switch (c) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned value = 0;
          for (int i = 0; i < 4 && p < end; ++i, ++p) {
            const char h = *p;
            unsigned digit = 0;
            if (h >= '0' && h <= '9') digit = h - '0';
            else if (h >= 'a' && h <= 'f') digit = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') digit = h - 'A' + 10;
            value = value * 16 + digit;
          }
          out += static_cast<char>(value & 0xFF);
          break;
        }
        default: out += c; break;
      }
    }
    ok = false;  // no closing quote
    return out;
  }

  // A decimal integer with an optional sign. A value past the int64 range fails the read
  // instead of wrapping into a plausible small number.
  int64_t integer() {
    skipSpace();
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    uint64_t magnitude = 0;
    bool digits = false;
    while (p < end && *p >= '0' && *p <= '9') {
      const uint64_t d = static_cast<uint64_t>(*p++ - '0');
      if (magnitude > (static_cast<uint64_t>(INT64_MAX) - d) / 10) ok = false;
      magnitude = magnitude * 10 + d;
      digits = true;
    }
    if (!digits || !ok) {
      ok = false;
      return 0;
    }
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  }

  void skipValue() {
    const char c = peek();
    if (p == end) {
      ok = false;
      return;
    }
    if (c == '"') {
      string();
      return;
    }
    if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      int depth = 0;
      while (p < end) {
        if (*p == '"') {
          string();
          if (!ok) return;
          continue;
        }
        if (*p == c) ++depth;
        if (*p == close && --depth == 0) {
          ++p;
          return;
        }
        ++p;
      }
      ok = false;
      return;
    }
    while (p < end && *p != ',' && *p != ']' && *p != '}') ++p;
  }
};

DType dtypeFromText(const std::string& t) {
  if (t == "F32" || t == "float32") return DType::F32;
  if (t == "BF16" || t == "bfloat16") return DType::BF16;
  if (t == "F16" || t == "float16") return DType::F16;
  if (t == "U8" || t == "uint8") return DType::U8;
  if (t == "I32" || t == "int32") return DType::I32;
  if (t == "I64" || t == "int64") return DType::I64;
  if (t == "BOOL" || t == "bool") return DType::BOOL;
  return kUnsupportedDType;
}

// Element count of a shape, or -1 when a dimension is negative or the count (or its byte
// size) does not fit in 63 bits: such a header would otherwise pass the size check by
// wrapping around.
int64_t checkedNumel(const std::vector<int64_t>& shape, uint64_t elementSize) {
  unsigned __int128 n = 1;
  for (int64_t d : shape) {
    if (d < 0) return -1;
    n *= static_cast<uint64_t>(d);
    if (n * elementSize > static_cast<unsigned __int128>(INT64_MAX)) return -1;
  }
  return static_cast<int64_t>(n);
}

std::string joinDims(const std::vector<int64_t>& dims) {
  std::string s;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(dims[i]);
  }
  return s;
}

}  // namespace

bool SafetensorsFile::open(const std::string& path, Error& err) {
  close();
  path_ = path;
  const char* p = path_.c_str();
  fd_ = ::open(p, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    err.set(KESTRUM_INSTANT_IO_ERROR, "cannot open '%s': %s", p, std::strerror(errno));
    close();
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 8) {
    err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s' is not a safetensors file (size %lld)", p,
            static_cast<long long>(st.st_size));
    close();
    return false;
  }
  fileSize_ = static_cast<uint64_t>(st.st_size);
  void* m = ::mmap(nullptr, fileSize_, PROT_READ, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) {
    err.set(KESTRUM_INSTANT_IO_ERROR, "mmap(MAP_SHARED, PROT_READ) failed for '%s': %s", p, std::strerror(errno));
    close();
    return false;
  }
  base_ = static_cast<const uint8_t*>(m);
  mappedBytes_ = fileSize_;
  ::madvise(m, mappedBytes_, MADV_WILLNEED);
  // The buffer spans exactly the mapped file: past its last page the process may not read.
  buffer_ = Buffer::borrowed(base_, mappedBytes_, path_);
  if (!parseHeader(err)) {
    close();
    return false;
  }
  return true;
}

bool SafetensorsFile::parseHeader(Error& err) {
  const char* p = path_.c_str();
  uint64_t headerLen = 0;
  for (int i = 7; i >= 0; --i) headerLen = (headerLen << 8) | base_[i];
  if (headerLen > fileSize_ - 8) {
    err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s' declares a %llu byte header in a %zu byte file", p,
            static_cast<unsigned long long>(headerLen), static_cast<size_t>(fileSize_));
    return false;
  }
  const uint64_t dataBytes = fileSize_ - 8 - headerLen;
  Cursor c{reinterpret_cast<const char*>(base_ + 8), reinterpret_cast<const char*>(base_ + 8 + headerLen)};
  if (!c.consume('{')) {
    err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s' safetensors header is not a JSON object", p);
    return false;
  }
  for (;;) {
    if (c.consume('}')) return true;  // whatever follows the header object is ignored
    const std::string key = c.string();
    if (!c.ok || !c.consume(':')) {
      err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s' header: malformed entry near '%s'", p, key.c_str());
      return false;
    }
    if (key == "__metadata__") {
      c.skipValue();
    } else {
      if (!c.consume('{')) {
        err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s' header: tensor '%s' is not an object", p, key.c_str());
        return false;
      }
      Tensor t;
      t.name = key;
      int64_t begin = -1, end = -1;
      while (c.ok) {
        if (c.consume('}')) break;
        if (c.p == c.end) {
          c.ok = false;
          break;
        }
        const std::string field = c.string();
        if (!c.ok || !c.consume(':')) {
          err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s' header: malformed field '%s' of '%s'", p, field.c_str(),
                  key.c_str());
          return false;
        }
        if (field == "dtype") {
          t.dtype = dtypeFromText(c.string());
        } else if (field == "shape") {
          if (!c.consume('[')) {
            err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s': shape of '%s' is not an array", p, key.c_str());
            return false;
          }
          if (!c.consume(']')) {
            for (;;) {
              t.shape.push_back(c.integer());
              if (!c.ok || c.consume(']')) break;
              if (!c.consume(',')) {
                c.ok = false;
                break;
              }
            }
          }
        } else if (field == "data_offsets") {
          if (!c.consume('[')) {
            err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s': data_offsets of '%s' is not an array", p, key.c_str());
            return false;
          }
          begin = c.integer();
          c.consume(',');
          end = c.integer();
          c.consume(']');
        } else {
          c.skipValue();
        }
        c.consume(',');
      }
      if (!c.ok) {
        err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s' header: malformed tensor '%s'", p, key.c_str());
        return false;
      }
      if (t.dtype == kUnsupportedDType) {
        err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s': tensor '%s' has an unsupported dtype", p, key.c_str());
        return false;
      }
      if (begin < 0 || end < begin || static_cast<uint64_t>(end) > dataBytes) {
        err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s': tensor '%s' data_offsets [%lld, %lld) leave the %zu byte data section",
                p, key.c_str(), static_cast<long long>(begin), static_cast<long long>(end),
                static_cast<size_t>(dataBytes));
        return false;
      }
      t.offset = 8 + headerLen + static_cast<uint64_t>(begin);
      t.nbytes = static_cast<uint64_t>(end - begin);
      const uint64_t elementSize = dtypeSize(t.dtype);
      const int64_t count = checkedNumel(t.shape, elementSize);
      if (count < 0) {
        err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s': tensor '%s' has an invalid shape [%s]", p, key.c_str(),
                joinDims(t.shape).c_str());
        return false;
      }
      const uint64_t needed = static_cast<uint64_t>(count) * elementSize;
      if (needed != t.nbytes) {
        err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s': tensor '%s' declares %zu bytes but %lld elements of %s need %zu", p,
                key.c_str(), static_cast<size_t>(t.nbytes), static_cast<long long>(count), dtypeName(t.dtype),
                static_cast<size_t>(needed));
        return false;
      }
      tensors_.push_back(std::move(t));
    }
    c.consume(',');
    if (!c.ok) {
      err.set(KESTRUM_INSTANT_MALFORMED_PACK, "'%s' header ended unexpectedly", p);
      return false;
    }
  }
}

void SafetensorsFile::close() {
  tensors_.clear();
  buffer_.reset();
  if (base_ != nullptr) ::munmap(const_cast<uint8_t*>(base_), mappedBytes_);
  base_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  fileSize_ = 0;
  mappedBytes_ = 0;
}

const Tensor* SafetensorsFile::find(const std::string& name) const {
  for (const Tensor& t : tensors_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const Tensor* SafetensorsFile::require(const std::string& name, Error& err) const {
  if (const Tensor* t = find(name)) return t;
  std::string similar;
  for (const Tensor& t : tensors_) {
    if (t.name.size() >= name.size() && t.name.compare(t.name.size() - name.size(), name.size(), name) == 0) {
      if (!similar.empty()) similar += ", ";
      similar += t.name;
      if (similar.size() > 300) {
        similar += ", ...";
        break;
      }
    }
  }
  err.set(KESTRUM_INSTANT_MISSING_TENSOR, "'%s' has no tensor '%s'%s%s", path_.c_str(), name.c_str(),
          similar.empty() ? "" : "; present names ending with that key: ", similar.c_str());
  return nullptr;
}

const Tensor* SafetensorsFile::requireShape(const std::string& name, const std::vector<int64_t>& wanted,
                                            Error& err) const {
  const Tensor* t = require(name, err);
  if (t == nullptr) return nullptr;
  if (t->shape != wanted) {
    err.set(KESTRUM_INSTANT_SHAPE_MISMATCH, "'%s': tensor '%s' is %s, this build reads [%s]", path_.c_str(),
            name.c_str(), t->describe().c_str(), joinDims(wanted).c_str());
    return nullptr;
  }
  return t;
}

bool takeTensor(const SafetensorsFile& file, const std::string& name, const std::vector<int64_t>& wanted, WRef& out,
                Error& err) {
  const Tensor* t = file.requireShape(name, wanted, err);
  if (t == nullptr) return false;
  out = makeRef(*t, file.buffer());
  return true;
}

bool takeTensorAnyShape(const SafetensorsFile& file, const std::string& name, WRef& out, Error& err) {
  const Tensor* t = file.require(name, err);
  if (t == nullptr) return false;
  out = makeRef(*t, file.buffer());
  return true;
}

}  // namespace ki
