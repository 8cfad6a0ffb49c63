// The framing of every engine stream that carries JSON packets: one JSON text per line,
// each frame ended by one newline byte, at most 4 MiB per frame. The reader is fed bytes
// as they arrive and hands back whole frames, so the same code serves the loopback TCP
// plane, QUIC mesh streams and the command line's connections.
//
//   FrameReader reader;
//   reader.feed(bytes);                        // whatever the socket gave
//   while (auto f = reader.next()) use(*f);    // FrameResult: frame, need_more or error
//   if (at_eof) auto end = reader.finish();    // clean end, or the mid-frame error
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::mesh {

inline constexpr std::size_t kFrameCeiling = 4194304;

// Why a frame could not be read; the display text announces that the connection closes.
struct FrameReadError {
  enum class Kind { read, oversized, unexpected_eof, invalid_utf8 };
  Kind kind;
  std::string detail;  // the I/O error (read) or the UTF-8 error (invalid_utf8)
  std::string text() const;
};

struct FrameResult {
  enum class Kind { frame, need_more, error };
  Kind kind = Kind::need_more;
  std::string frame;  // kind frame: the bytes before the newline
  std::optional<FrameReadError> error;
};

class FrameReader {
 public:
  explicit FrameReader(std::size_t ceiling = kFrameCeiling) : ceiling_(ceiling) {}

  // Appends received bytes. After an error the reader takes nothing more.
  void feed(std::string_view bytes);
  // The next whole frame, need_more when the buffered bytes hold none, or the error that
  // ends the stream. The ceiling is checked before bytes beyond it are kept.
  FrameResult next();
  // At the end of the stream: nullopt for a clean end between frames, otherwise the
  // end-inside-a-frame error.
  std::optional<FrameReadError> finish() const;
  // Bytes received but not yet returned (a frame in progress).
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::size_t ceiling_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the frame in progress
  std::size_t scanned_ = 0;  // bytes from start_ already searched for the newline
  bool failed_ = false;
};

// The UTF-8 error of `bytes`, or nullopt when they are valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace brisel::mesh
