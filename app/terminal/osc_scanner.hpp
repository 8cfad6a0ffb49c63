// The status channel of terminal tabs: programs report their state by writing
// ESC ] 7501;state=<s>:kind=<k>:msg=<base64> BEL (or ESC \) to their own terminal.
// PtyOscScanner watches a child's raw output (the same bytes its PtyRing gets), picks
// out complete OSC sequences and hands each valid program status to its callback. It
// only observes; every other OSC sequence is ignored.
//
//   PtyOscScanner scanner([&](const PtyProgramStatus& s) { host.post(s); });
//   scanner.feed(chunk.data(), chunk.size());   // in stream order, on the child's thread
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velinto::terminal {

struct PtyProgramStatus {
  std::string state;
  std::optional<std::string> kind;
  std::optional<std::string> message;
  friend bool operator==(const PtyProgramStatus&, const PtyProgramStatus&) = default;

  std::string toJson() const;
  static std::optional<PtyProgramStatus> fromJson(const std::string& json);
};

// A resume command (argv and working folder) kept with a surface record.
struct PtyProgramResume {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  friend bool operator==(const PtyProgramResume&, const PtyProgramResume&) = default;

  std::string toJson() const;
  static std::optional<PtyProgramResume> fromJson(const std::string& json);
};

class PtyOscScanner {
 public:
  static constexpr size_t kMaxPayload = 4096;

  explicit PtyOscScanner(std::function<void(const PtyProgramStatus&)> onStatus) : onStatus_(std::move(onStatus)) {}

  void feed(const char* data, size_t count);

 private:
  void dispatch();
  void parseProgramStatus(std::string_view text);

  std::function<void(const PtyProgramStatus&)> onStatus_;
  int state_ = 0;  // 0 ground, 1 after ESC, 2 payload, 3 ESC inside the payload
  std::string oscBytes_;
};

}  // namespace velinto::terminal
