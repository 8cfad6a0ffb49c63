#include "brisel_daemon.hpp"

#include "app/command/agent_environment.hpp"
#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"
#include "app/settings/text.hpp"
#include "app/terminal/brisel_identity.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace velinto::terminal {
namespace fs = std::filesystem;
namespace json = boost::json;
using command::CommandExitFailure;
using command::CommandFailure;
using settings::OrganizationProfile;

namespace {

// brisel's answer "nothing listens on the bind": the only refusal that may lead to a start.
struct BriselConnectionRefused {
  CommandExitFailure underlying;
};

// A daemon this app launched. It runs in a session of its own and is never stopped by the
// app; checking whether it still runs reaps it once it has ended.
class StartedDaemon {
 public:
  explicit StartedDaemon(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  bool running() {
    if (ended_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) ended_ = true;
    return !ended_;
  }

 private:
  pid_t pid_;
  bool ended_ = false;
};

bool isSpecialProfile(const OrganizationProfile& profile) {
  return profile.id == OrganizationProfile::defaultPersonalId() ||
         (profile.cloudOrgId && settings::lower(*profile.cloudOrgId) == settings::builtInOrganizationId());
}

std::string systemError(int error) { return std::strerror(error); }

void discardRefusalOutput(const BriselConnectionRefused& refusal) {
  std::error_code ec;
  if (!refusal.underlying.outputDirectory.empty()) fs::remove_all(refusal.underlying.outputDirectory, ec);
  if (ec) base::log::warn("Could not remove Brisel probe output: " + ec.message());
}

const json::object& memberObject(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_object()) throw CommandFailure(std::string("The health answer has no \"") + key + "\" object.");
  return v->as_object();
}

std::optional<std::string> optionalText(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw CommandFailure(std::string("The health answer's \"") + key + "\" is not text.");
  return std::string(v->as_string());
}

// Everything one preparation needs, computed on the main thread.
struct Preparation {
  OrganizationProfile profile;
  std::string bind;
  fs::path db, vault, root;
  std::string key;
  std::map<std::string, std::string> environment;
  bool sandboxed = false;
};

}  // namespace

struct BriselDaemons::State {
  State(base::Executor& main, Options options) : main(main), options(std::move(options)) {}
  base::Executor& main;
  Options options;
  // Callers waiting for the preparation of each store key. Main thread only.
  std::map<std::string, std::vector<std::function<void(std::optional<std::string>)>>> preparations;
  // Daemons launched by this app, by store key. A key is prepared by one worker at a time;
  // the lock lets the main thread read the map meanwhile.
  mutable std::mutex startedMutex;
  std::map<std::string, std::shared_ptr<StartedDaemon>> started;

  fs::path locate(const std::string& name) const { return options.locate ? options.locate(name) : command::locate(name); }

  // brisel health on the bind, checked against the profile's store; throws
  // BriselConnectionRefused when nothing listens, CommandFailure on a mismatch.
  void probe(const Preparation& p, const fs::path& cli, const std::optional<fs::path>& expectedDaemon,
             std::optional<pid_t> pid) const {
    if (p.sandboxed && cli.filename() == "brisel" && !(options.hasSandboxScope && options.hasSandboxScope(p.profile.agentDir)))
      throw CommandFailure("The selected profile has no Brisel store inside Velinto's sandbox.");
    command::RunOptions o;
    o.timeout = 5;
    o.agentDir = p.profile.agentDir;
    o.maxOutputBytes = 4 * 1024 * 1024;
    o.allowTruncation = false;
    o.acceptedStatuses = {0};
    o.environment = p.environment;
    o.retainFailureOutput = true;
    std::string out;
    try {
      out = command::run(cli, {"--db", p.db.string(), "--vault", p.vault.string(), "--json", "health", "--addr", p.bind}, o);
    } catch (const CommandExitFailure& failure) {
      if (failure.exitedNormally && failure.stdoutComplete) {
        boost::system::error_code ec;
        auto doc = json::parse(failure.stdoutBytes, ec);
        if (!ec && doc.is_object()) {
          auto* operation = doc.as_object().if_contains("operation");
          auto* code = doc.as_object().if_contains("code");
          if (operation && operation->is_string() && code && code->is_string() && operation->as_string() == "daemon.health" &&
              code->as_string() == "connection_refused")
            throw BriselConnectionRefused{failure};
        }
      }
      throw;
    }

    boost::system::error_code ec;
    auto doc = json::parse(out, ec);
    if (ec || !doc.is_object()) throw CommandFailure("The health answer is not a JSON object.");
    const auto& process = memberObject(doc.as_object(), "process");
    const auto& memory = memberObject(doc.as_object(), "local_memory");
    auto* reportedPid = process.if_contains("pid");
    if (!reportedPid || !reportedPid->is_int64() || reportedPid->as_int64() < INT32_MIN || reportedPid->as_int64() > INT32_MAX)
      throw CommandFailure("The health answer has no process id.");
    auto executable = optionalText(process, "executable_path");
    if (!executable) throw CommandFailure("The health answer has no executable path.");

    auto same = [](const std::optional<std::string>& a, const fs::path& b) {
      return a && canonicalStorePath(*a) == canonicalStorePath(b);
    };
    if (optionalText(memory, "status") != "ok" || optionalText(memory, "listener") != "ok" ||
        !same(optionalText(memory, "db_path"), p.db) || !same(optionalText(memory, "vault_dir"), p.vault))
      throw CommandFailure("Health did not confirm the selected profile's database and vault.");
    if (expectedDaemon) {
      if (canonicalStorePath(*executable) != canonicalStorePath(*expectedDaemon))
        throw CommandFailure("The listener is not Velinto's bundled Brisel daemon.");
      auto* localOnly = process.if_contains("local_memory_only");
      auto* digest = process.if_contains("sandboxed_mesh_peer_digest");
      if (!localOnly || !localOnly->is_bool() || !localOnly->as_bool() || (digest && !digest->is_null()))
        throw CommandFailure(
            "The running Brisel daemon does not match this profile\u2019s local configuration. It was left running.");
    }
    if (pid && reportedPid->as_int64() != *pid)
      throw CommandFailure("The listener did not report the Brisel process Velinto started.");
  }

  void ensureIdentity(const Preparation& p, const fs::path& cli) const {
    ensureBriselLocalIdentity({.cli = cli,
                               .db = p.db.string(),
                               .vault = p.vault.string(),
                               .agentDir = p.profile.agentDir,
                               .environment = p.environment});
  }

  // Runs on a worker thread; none on success, else the sentence.
  std::optional<std::string> startOrReuse(const Preparation& p) {
    try {
      const fs::path cli = locate("brisel");
      std::optional<fs::path> expectedDaemon;
      if (p.sandboxed) expectedDaemon = locate("briseld");

      std::optional<pid_t> knownPid;
      bool mayStart = false;
      {
        std::lock_guard lock(startedMutex);
        auto it = started.find(p.key);
        if (it != started.end() && it->second->running()) {
          knownPid = it->second->pid();
        } else {
          started.erase(p.key);
          mayStart = p.sandboxed || !isSpecialProfile(p.profile);
        }
      }
      try {
        probe(p, cli, expectedDaemon, knownPid);
        ensureIdentity(p, cli);
        return std::nullopt;
      } catch (const BriselConnectionRefused& refusal) {
        if (!mayStart)
          return "Could not verify " + p.bind + " for " + p.profile.name + ": " + refusal.underlying.message();
        discardRefusalOutput(refusal);
      } catch (const std::exception& e) {
        return "Could not verify " + p.bind + " for " + p.profile.name + ": " + e.what();
      }
      return startDaemon(p, cli, expectedDaemon);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }

  std::optional<std::string> startDaemon(const Preparation& p, const fs::path& cli,
                                         const std::optional<fs::path>& expectedDaemon) {
    const fs::path daemon = expectedDaemon ? *expectedDaemon : locate("briseld");
    std::vector<std::string> args = {daemon.string(), "--db", p.db.string(), "--vault", p.vault.string(), "--bind", p.bind};
    if (p.sandboxed) args.push_back("--local-memory-only");

    if (auto made = base::create_private_dir(p.vault); !made) throw CommandFailure(made.error().message);
    const fs::path log = p.root / "daemon.log";
    std::error_code ec;
    if (!fs::exists(log, ec)) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) return "Could not create the Brisel log at " + log.string() + ".";
      if (fd >= 0) ::close(fd);
    }
    // Appended to across launches, so earlier runs' output stays.
    const int logFd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (logFd < 0) throw CommandFailure("Could not open " + log.string() + ": " + systemError(errno));
    struct CloseLog {
      int fd;
      ~CloseLog() { ::close(fd); }
    } closeLog{logFd};

    const pid_t pid = launch(args, p.environment, logFd);
    auto process = std::make_shared<StartedDaemon>(pid);
    {
      std::lock_guard lock(startedMutex);
      started[p.key] = process;
    }
    const auto startedAt = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(options.pollInterval);
      bool alive;
      {
        std::lock_guard lock(startedMutex);
        alive = process->running();
      }
      if (!alive) return "Exited during startup at " + p.bind + ". See " + log.string() + ".";
      try {
        probe(p, cli, expectedDaemon, pid);
        ensureIdentity(p, cli);
        return std::nullopt;
      } catch (const BriselConnectionRefused& refusal) {
        if (std::chrono::steady_clock::now() < startedAt + options.readyDeadline) {
          discardRefusalOutput(refusal);
          continue;
        }
        return "Did not become ready at " + p.bind + ": " + refusal.underlying.message() + ". See " + log.string() + ".";
      } catch (const std::exception& e) {
        return "Did not become ready at " + p.bind + ": " + e.what() + ". See " + log.string() + ".";
      }
    }
  }

  // The daemon in a session of its own (no terminal signal reaches it), standard input
  // from /dev/null, both outputs into the log, exactly the prepared environment.
  static pid_t launch(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment, int logFd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, logFd, 1);
    posix_spawn_file_actions_adddup2(&actions, logFd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t defaults;
    sigfillset(&defaults);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (const auto& [k, v] : environment) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0) throw CommandFailure("Could not start " + args[0] + ": " + systemError(error));
    return pid;
  }
};

std::optional<std::string> normalizedBriselBind(const std::string& bind) {
  const auto colon = bind.find(':');
  if (colon == std::string::npos || bind.find(':', colon + 1) != std::string::npos) return std::nullopt;
  const std::string host = bind.substr(0, colon), port = bind.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return std::nullopt;
  return "127.0.0.1:" + std::to_string(value);
}

std::optional<std::string> effectiveBriselBind(const OrganizationProfile& profile) {
  if (profile.briselBind && !profile.briselBind->empty()) return profile.briselBind;
  if (!isSpecialProfile(profile)) return std::nullopt;
  if (const char* env = std::getenv("BRISEL_BIND"); env && *env) return std::string(env);
  return std::string("127.0.0.1:4040");
}

fs::path briselStoreRoot(const OrganizationProfile& profile) { return fs::path(profile.profileRoot()) / "brisel"; }

std::string canonicalStorePath(const fs::path& path) {
  fs::path p = path;
  std::error_code ec;
  if (p.is_relative()) p = fs::current_path(ec) / p;
  auto resolved = fs::weakly_canonical(p, ec);
  std::string out = (ec ? p.lexically_normal() : resolved).string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

BriselDaemons::BriselDaemons(base::Executor& main) : BriselDaemons(main, Options{}) {}

BriselDaemons::BriselDaemons(base::Executor& main, Options options)
    : state_(std::make_shared<State>(main, std::move(options))) {}

BriselDaemons::~BriselDaemons() = default;

void BriselDaemons::prepare(const OrganizationProfile& profile, std::function<void(std::optional<std::string>)> done) {
  auto fail = [&](std::string sentence) { state_->main.post([done, sentence] { done(sentence); }); };
  const bool sandboxed = state_->options.sandboxed;
  auto bind = effectiveBriselBind(profile);
  if (!bind)
    return fail(sandboxed ? "The profile needs a Brisel store inside Velinto's sandbox." : "This profile needs its own Brisel bind.");
  auto normalized = normalizedBriselBind(*bind);
  if (!normalized) return fail("Brisel requires a loopback bind and a valid port.");

  Preparation p;
  p.profile = profile;
  p.bind = *normalized;
  p.sandboxed = sandboxed;
  p.environment = command::agentEnvironment(profile.profileRoot(), {.briselBind = p.bind, .includeCloudToken = false});
  // The daemon and its probes get no credentials of the app.
  std::erase_if(p.environment, [](const auto& entry) {
    const std::string& name = entry.first;
    return name.ends_with("_API_KEY") || name.ends_with("_TOKEN");
  });
  p.root = briselStoreRoot(profile);
  p.db = p.root / "brisel.db";
  p.vault = p.root / "vault";
  p.key = canonicalStorePath(p.db);

  auto& waiting = state_->preparations[p.key];
  waiting.push_back(std::move(done));
  if (waiting.size() > 1) return;  // joins the preparation already running for this store
  std::thread([state = state_, p = std::move(p)] {
    auto outcome = state->startOrReuse(p);
    state->main.post([state, key = p.key, outcome] {
      auto waiters = std::move(state->preparations[key]);
      state->preparations.erase(key);
      for (auto& w : waiters) w(outcome);
    });
  }).detach();
}

std::map<std::string, int> BriselDaemons::startedDaemonPids() const {
  std::lock_guard lock(state_->startedMutex);
  std::map<std::string, int> out;
  for (auto& [key, process] : state_->started)
    if (process->running()) out[key] = process->pid();
  return out;
}

}  // namespace velinto::terminal
