#include "model-server/testing/pack_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace qx11::testgen {
namespace {

template <typename T>
void put(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

template <typename T>
void poke(std::vector<uint8_t>& out, size_t at, T v) {
  std::memcpy(out.data() + at, &v, sizeof(T));
}

void putStr(std::vector<uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

uint64_t alignUp(uint64_t v, uint64_t a) { return a == 0 ? v : (v + a - 1) / a * a; }

// Header (with note and extension) and index for payload offsets already decided.
std::vector<uint8_t> headerAndIndex(const PackSpec& spec, const std::vector<uint64_t>& offsets) {
  std::vector<uint8_t> index;
  putStr(index, "ZANTINDX");
  put<uint32_t>(index, 1);
  put<uint32_t>(index, static_cast<uint32_t>(spec.entries.size()));
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    const EntrySpec& e = spec.entries[i];
    const uint64_t entryLength = 64 + e.name.size() + 8 * (e.shape.size() + e.aux.size());
    put<uint64_t>(index, entryLength);
    put<uint32_t>(index, static_cast<uint32_t>(e.name.size()));
    put<uint16_t>(index, e.dtype);
    put<uint16_t>(index, e.encoding);
    put<uint32_t>(index, static_cast<uint32_t>(e.shape.size()));
    put<uint32_t>(index, static_cast<uint32_t>(e.aux.size()));
    put<uint64_t>(index, offsets[i]);
    put<uint64_t>(index, e.bytesOverride.value_or(e.payload.size()));
    put<uint32_t>(index, e.alignment);
    put<uint32_t>(index, e.quantFlags);
    put<uint32_t>(index, e.blockSize);
    put<uint16_t>(index, e.scaleDtype);
    put<uint16_t>(index, e.zeroPoint);
    put<uint64_t>(index, e.columns);
    putStr(index, e.name);
    for (uint64_t d : e.shape) put<uint64_t>(index, d);
    for (uint64_t a : e.aux) put<uint64_t>(index, a);
  }
  const uint64_t headerLength = 64 + spec.note.size() + spec.extension.size();
  std::vector<uint8_t> out;
  putStr(out, "ZANTWGHT");
  put<uint32_t>(out, 1);
  put<uint32_t>(out, static_cast<uint32_t>(headerLength));
  put<uint64_t>(out, headerLength);
  put<uint64_t>(out, index.size());
  put<uint64_t>(out, spec.entries.size());
  put<uint32_t>(out, spec.payloadAlignment);
  put<uint32_t>(out, static_cast<uint32_t>(spec.note.size()));
  put<uint32_t>(out, static_cast<uint32_t>(spec.extension.size()));
  out.resize(64, 0);
  putStr(out, spec.note);
  putStr(out, spec.extension);
  out.insert(out.end(), index.begin(), index.end());
  return out;
}

// Offsets: every payload at the next 4096-aligned slot after the header and index.
std::vector<uint64_t> layoutOffsets(const PackSpec& spec, uint64_t& end) {
  std::vector<uint64_t> zero(spec.entries.size(), 0);
  const uint64_t headLen = headerAndIndex(spec, zero).size();
  std::vector<uint64_t> offsets;
  uint64_t cursor = alignUp(headLen, 4096);
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    const EntrySpec& e = spec.entries[i];
    if (i > 0) cursor = alignUp(cursor + spec.gapBefore, 4096);
    const uint64_t at = e.offsetOverride.value_or(cursor);
    offsets.push_back(at);
    cursor = std::max(cursor, at + e.bytesOverride.value_or(e.payload.size()));
  }
  end = cursor + spec.trailingBytes;
  return offsets;
}

}  // namespace

std::vector<uint8_t> blkqFrame(const PlaneSpec& codes, const PlaneSpec& scales, const BlkqFrameOptions& opt) {
  std::vector<const PlaneSpec*> planes = {&codes, &scales};
  for (const auto& p : opt.extraPlanes) planes.push_back(&p);
  std::vector<uint8_t> dir;
  put<uint32_t>(dir, static_cast<uint32_t>(planes.size()));
  std::vector<uint64_t> planeOffsets;
  uint64_t data = 0;
  for (const PlaneSpec* p : planes) {
    data = alignUp(data, opt.planeAlign);
    planeOffsets.push_back(data);
    data += p->bytes.size();
  }
  for (size_t i = 0; i < planes.size(); ++i) {
    const PlaneSpec* p = planes[i];
    put<uint16_t>(dir, static_cast<uint16_t>(p->name.size()));
    put<uint16_t>(dir, static_cast<uint16_t>(p->type.size()));
    put<uint32_t>(dir, static_cast<uint32_t>(p->dims.size()));
    put<uint64_t>(dir, planeOffsets[i]);
    put<uint64_t>(dir, p->bytes.size());
    putStr(dir, p->name);
    putStr(dir, p->type);
    for (uint64_t d : p->dims) put<uint64_t>(dir, d);
    const size_t pad = dir.size();
    dir.resize(pad + 32, 0);
    if (opt.dirtyPadding && i == 0) dir[pad + 5] = 1;
  }
  const uint64_t headerLength = alignUp(40 + dir.size(), 64);
  // The data length counts the plane bytes only; alignment padding between planes would
  // break "plane bytes == payload", so planes are laid out back to back when aligned.
  uint64_t planeBytes = 0;
  for (const PlaneSpec* p : planes) planeBytes += p->bytes.size();
  std::vector<uint8_t> out;
  putStr(out, "QXBLKQ01");
  put<uint32_t>(out, 1);
  put<uint32_t>(out, static_cast<uint32_t>(headerLength));
  put<uint32_t>(out, 0);
  put<uint32_t>(out, static_cast<uint32_t>(dir.size()));
  put<uint64_t>(out, planeBytes);
  out.resize(40, 0);
  out.insert(out.end(), dir.begin(), dir.end());
  out.resize(headerLength, 0);
  out.resize(headerLength + data, 0);
  for (size_t i = 0; i < planes.size(); ++i) {
    if (planes[i]->bytes.empty()) continue;
    std::memcpy(out.data() + headerLength + planeOffsets[i], planes[i]->bytes.data(), planes[i]->bytes.size());
  }
  // Planes padded apart make the data longer than the plane bytes: record the padded
  // length so H + data == bytes, and the loader reports the plane-byte mismatch as it
  // would for a real malformed frame.
  if (data != planeBytes) poke<uint64_t>(out, 24, data);
  return out;
}

std::vector<uint8_t> serializePack(const PackSpec& spec) {
  uint64_t end = 0;
  const auto offsets = layoutOffsets(spec, end);
  std::vector<uint8_t> out = headerAndIndex(spec, offsets);
  if (out.size() > end) end = out.size();
  out.resize(end, 0);
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    const auto& p = spec.entries[i].payload;
    if (!p.empty() && offsets[i] + p.size() <= out.size()) std::memcpy(out.data() + offsets[i], p.data(), p.size());
  }
  return out;
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

void writeSparsePack(const std::filesystem::path& path, const PackSpec& spec) {
  uint64_t end = 0;
  const auto offsets = layoutOffsets(spec, end);
  const std::vector<uint8_t> head = headerAndIndex(spec, offsets);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  bool ok = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
  // Payloads that carry bytes (the topology) are written; the rest stay holes.
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    const auto& p = spec.entries[i].payload;
    if (!p.empty()) ok = ok && ::pwrite(fd, p.data(), p.size(), static_cast<off_t>(offsets[i])) == static_cast<ssize_t>(p.size());
  }
  ok = ok && ::ftruncate(fd, static_cast<off_t>(end)) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace qx11::testgen
