#include "engine/mesh/framing.hpp"

#include "base/utf8.hpp"

#include <cstring>

namespace brisel::mesh {

std::string FrameReadError::text() const {
  switch (kind) {
    case Kind::read: return "Read error: " + detail;
    case Kind::oversized:
      return "Frame exceeds " + std::to_string(kFrameCeiling) + " byte ceiling; closing connection";
    case Kind::unexpected_eof: return "EOF within newline-terminated frame; closing connection";
    case Kind::invalid_utf8: return "Invalid UTF-8 frame: " + detail;
  }
  return detail;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t at = i;
    if (base::utf8::decode(bytes, i)) continue;
    // A lead byte whose sequence runs past the end is incomplete; anything else is invalid.
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (want > 0 && at + want > bytes.size()) {
      bool prefix_ok = true;
      for (size_t k = at + 1; k < bytes.size(); ++k)
        prefix_ok = prefix_ok && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80;
      if (prefix_ok) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
    }
    return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(at);
  }
  return std::nullopt;
}

void FrameReader::feed(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  // Drop returned frames before growing, so the buffer holds one frame in progress.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

FrameResult FrameReader::next() {
  FrameResult out;
  if (failed_) return out;
  const size_t available = buffer_.size() - start_;
  const void* nl = available > scanned_ ? std::memchr(buffer_.data() + start_ + scanned_, '\n', available - scanned_)
                                        : nullptr;
  if (nl == nullptr) {
    scanned_ = available;
    if (available > ceiling_) {
      failed_ = true;
      out.kind = FrameResult::Kind::error;
      out.error = FrameReadError{FrameReadError::Kind::oversized, {}};
    }
    return out;
  }
  const size_t length = static_cast<size_t>(static_cast<const char*>(nl) - (buffer_.data() + start_));
  if (length > ceiling_) {
    failed_ = true;
    out.kind = FrameResult::Kind::error;
    out.error = FrameReadError{FrameReadError::Kind::oversized, {}};
    return out;
  }
  std::string frame = buffer_.substr(start_, length);
  start_ += length + 1;
  scanned_ = 0;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  if (auto bad = utf8_error(frame)) {
    failed_ = true;
    out.kind = FrameResult::Kind::error;
    out.error = FrameReadError{FrameReadError::Kind::invalid_utf8, *bad};
    return out;
  }
  out.kind = FrameResult::Kind::frame;
  out.frame = std::move(frame);
  return out;
}

std::optional<FrameReadError> FrameReader::finish() const {
  if (buffer_.size() == start_) return std::nullopt;
  return FrameReadError{FrameReadError::Kind::unexpected_eof, {}};
}

}  // namespace brisel::mesh
