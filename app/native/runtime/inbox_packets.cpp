#include "inbox_packets.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "app/command/command_failure.hpp"
#include "base/atomic_file.hpp"
#include "base/proc.hpp"
#include "base/uuid.hpp"
#include "journal_format.hpp"

namespace velinto::native {

using command::CommandFailure;

bool NativeSessionRuntime::isSessionInboxOnline(const std::filesystem::path& inboxDir, const std::string& sessionId) {
  auto bytes = base::read_private_file(inboxDir / "endpoint.json", 1 << 20);
  if (!bytes) return false;
  kc::Json record;
  std::string error;
  if (!kc::parse_json(*bytes, record, error) || !record.is_object()) return false;
  const std::string* owner = stringMember(record, "sessionId");
  if (!owner || *owner != sessionId) return false;
  const kc::Json* process = lastMember(record, "process");
  const kc::Json* pidValue = process && process->is_object() ? lastMember(*process, "pid") : nullptr;
  if (!pidValue || !pidValue->is_number() || !std::isfinite(pidValue->number)) return false;
  const double pidNumber = std::trunc(pidValue->number);
  if (pidNumber < 1 || pidNumber > 2147483647.0) return false;
  const auto pid = static_cast<pid_t>(pidNumber);
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A pid alone can belong to a newer process by now: the recorded start time decides,
  // and a process that already ended (a zombie) is not running.
  auto stat = base::proc::read_stat(pid);
  if (stat && stat->state == 'Z') return false;
  if (const kc::Json* start = lastMember(*process, "start"); start && start->is_number()) {
    if (!stat || static_cast<double>(stat->start_ticks) != start->number) return false;
  }
  return true;
}

void NativeSessionRuntime::writePrivateInboxJSON(const kc::Json& packet, const std::filesystem::path& target) {
  const std::filesystem::path temp =
      target.string() + "." + std::to_string(::getpid()) + "." + base::Uuid::v4().str() + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw CommandFailure("Could not create inbox packet file.");
  (void)::fchmod(fd, 0600);
  auto fail = [&](const char* message) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw CommandFailure(message);
  };
  const std::string text = writeRecord(packet) + "\n";
  const ssize_t written = ::write(fd, text.data(), text.size());
  if (written < 0 || static_cast<std::size_t>(written) != text.size()) fail("Could not sync inbox packet file.");
  if (::fsync(fd) != 0) fail("Could not sync inbox packet file.");
  ::close(fd);
  fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("Could not commit inbox packet file.");
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

}  // namespace velinto::native
