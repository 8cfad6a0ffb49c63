// Measuring a producer's session journal ourselves: where it lives, which session its
// header names, which volume and birth time it has, and the length and digest of its
// complete lines, so that a replaced, copied or truncated journal is noticed.
//
//   auto measured = board::measure_session_source(hello.sourcePath);
//   auto anchor = board::compute_journal_anchor(*measured, false, 0);
//   if (auto r = board::check_source_unchanged(path, *measured); !r) refuse(r.error());
//
// Every call blocks on file input and output. Errors are texts (code BOARD_FAILURE).
//
// On Linux the volume UUID comes from FS_IOC_GETFSUUID when the kernel offers it. A volume
// that reports none (ext4 made without one reports all zeros) gets a stable name-based id
// of its device number and statfs f_fsid; a file system without birth time is refused.
#pragma once

#include "base/result.hpp"
#include "engine/board/private_files.hpp"
#include "engine/records/board_records.hpp"

#include <cstdint>
#include <string>

namespace brisel::board {

using records::board::SourceAnchor;
using records::board::SourceIdentity;

// The header line may hold at most this many bytes before its newline.
inline constexpr std::size_t kMaxSessionHeaderBytes = 65536;

struct SourceDescriptor {
  std::string device;  // decimal text
  std::string inode;   // decimal text
  std::string header_session_id;
  SourceIdentity identity;
  UniqueFd file;  // read-only, open while the descriptor lives
};

base::Result<SourceDescriptor> measure_session_source(const std::string& path);

// The volume id and birth time of the open file, with the header digest.
base::Result<SourceIdentity> read_stable_source_identity(int fd, const struct ::stat& st,
                                                         const std::string& header_digest);

// Length and digest of the complete lines: up to the current size, or exactly
// `expected` bytes when `exact` ("Original journal anchor truncated/incomplete" when that
// ends inside a line, "Original journal anchor truncated" when fewer bytes remain).
base::Result<SourceAnchor> compute_journal_anchor(const SourceDescriptor& source, bool exact,
                                                  std::uint64_t expected);

// The path still measures as `earlier`, else "Session source changed during identity
// measurement".
base::Result<void> check_source_unchanged(const std::string& path, const SourceDescriptor& earlier);

struct AdmittedSource {
  SourceIdentity identity;
  SourceAnchor anchor;
};
// The hello's file, its current anchor; "Admitted source differs from measured descriptor".
base::Result<AdmittedSource> measure_admitted_source(const records::board::Hello& hello);

// A retained hello's anchor still proves the same prefix of the same file.
base::Result<void> verify_retained_journal_anchor(const records::board::Hello& hello);

}  // namespace brisel::board
