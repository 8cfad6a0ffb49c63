// How often a producer refused for the same reason is journaled: the first refusal of a
// key, then at most one per interval (60 s, doubling after each journal entry up to six
// hours). Others are only counted, so an outdated producer retrying every second does not
// flood the failure journal.
//
//   auto d = ledger.record_refusal({pid, session_id, build_id}, now);
//   if (d.journal) journal_with(d.suppressed_since_last_journal, d.first_observed);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace brisel::board {

struct RefusalKey {
  std::optional<std::uint32_t> pid;
  std::string session_id;
  std::string build_id;
  friend auto operator<=>(const RefusalKey&, const RefusalKey&) = default;
};

struct RefusalDecision {
  bool journal = false;
  std::uint64_t suppressed_since_last_journal = 0;
  std::chrono::system_clock::time_point first_observed;
};

class RefusalLedger {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::chrono::seconds kFirstInterval{60};
  static constexpr std::chrono::seconds kMaxInterval{21600};

  RefusalDecision record_refusal(const RefusalKey& key, std::chrono::system_clock::time_point now);

 private:
  struct Entry {
    std::chrono::system_clock::time_point first_observed, last_observed, last_journaled;
    std::chrono::seconds interval{kFirstInterval};
    std::uint64_t suppressed = 0;
  };
  std::mutex mutex_;
  std::map<RefusalKey, Entry> entries_;
};

}  // namespace brisel::board
