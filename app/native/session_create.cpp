#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/uuid.hpp"
#include "file_status.hpp"
#include "journal_format.hpp"
#include "session_errors.hpp"
#include "session_paths.hpp"
#include "session_runtime.hpp"

namespace velinto::native::NativeSessionRuntime {
namespace fs = std::filesystem;

kc::Json jsonObjectIfPresent(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return kc::Json::object();
  std::ifstream in(file, std::ios::binary);
  if (!in) throw CommandFailure("Cannot read " + file.string() + ": " + std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  kc::Json doc;
  std::string error;
  if (!kc::parse_json(buffer.str(), doc, error)) throw CommandFailure("Cannot read " + file.string() + ": " + error);
  if (!doc.is_object()) throw CommandFailure("Cannot read " + file.string() + ": Expected a JSON object.");
  return doc;
}

namespace {

void createDirectories(const fs::path& dir) {
  // New folders are private; existing ones keep their bits.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("Could not create the session folder", partial,
                                 std::error_code(errno, std::generic_category()));
    }
  }
}

std::string fileNameStamp(std::string stamp) {
  for (char& c : stamp) {
    if (c == ':' || c == '.') c = '-';
  }
  return stamp;
}

}  // namespace

IndexedSession createSession(const CreateSessionRequest& request, ModelServices& services) {
  const fs::path root = NativeSessionStore::agentRootURL(request.agentDir);
  const kc::Json settings = jsonObjectIfPresent(root / "settings.json");

  std::optional<ModelSelection> model;
  if (request.provider || request.modelId) {
    model = modelSelection(request.provider, request.modelId);
    if (!model) throw CommandFailure("The requested model is not available in this profile.");
    if (!services.checkedReadyModel(*model, request.agentDir, false)) {
      throw CommandFailure("The requested model is not available in this profile.");
    }
  } else {
    model = services.configuredDefault(settings);
    if (!model) model = services.firstLocalModel(request.agentDir, std::nullopt, true);
    if (!model) model = services.availableHostedModel(request.agentDir);
  }

  std::string thinkingLevel = "off";
  if (request.thinkingLevel) {
    thinkingLevel = *request.thinkingLevel;
  } else if (const std::string* level = stringMember(settings, "defaultThinkingLevel")) {
    thinkingLevel = *level;
  }

  const std::string cwdPath = standardizedPath(expandTilde(request.cwd));
  fs::path dir;
  if (request.destinationSubagent) {
    dir = root / "subagent-sessions";
    createDirectories(dir);
    ::chmod(dir.c_str(), 0700);  // a failure here is harmless: the files are 0600
  } else {
    dir = root / "sessions" / ProjectKey::cwdSlug(cwdPath);
    createDirectories(dir);
  }

  const std::string sessionId = base::Uuid::v4().str();
  const std::string name = fileNameStamp(journalTimestampNow()) + "_" + sessionId + ".jsonl";
  const fs::path file = dir / name;
  FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw CommandFailure("Could not create native session file " + name + ".");

  const std::string stamp = journalTimestampNow();
  std::vector<kc::Json> records;
  kc::Json header = kc::Json::object();
  header.put("type", kc::Json::string("session"));
  header.put("version", kc::Json::number_value(3));
  header.put("id", kc::Json::string_value(sessionId));
  header.put("timestamp", kc::Json::string_value(stamp));
  header.put("cwd", kc::Json::string_value(cwdPath));
  header.put("native", kc::Json::boolean_value(true));
  if (request.destinationSubagent) {
    header.put("workerOf", kc::Json::string_value(request.destinationSubagent->parentSessionId));
    header.put("parentToolCallId", kc::Json::string_value(request.destinationSubagent->parentToolCallId));
  }
  records.push_back(std::move(header));
  if (model) {
    kc::Json change = kc::Json::object();
    change.put("type", kc::Json::string("model_change"));
    change.put("id", kc::Json::string("m0000001"));
    change.put("parentId", kc::Json());
    change.put("timestamp", kc::Json::string_value(stamp));
    change.put("provider", kc::Json::string_value(model->provider));
    change.put("modelId", kc::Json::string_value(model->modelId));
    records.push_back(std::move(change));
  }
  kc::Json level = kc::Json::object();
  level.put("type", kc::Json::string("thinking_level_change"));
  level.put("id", kc::Json::string("t0000002"));
  level.put("parentId", model ? kc::Json::string("m0000001") : kc::Json());
  level.put("timestamp", kc::Json::string_value(stamp));
  level.put("thinkingLevel", kc::Json::string_value(thinkingLevel));
  records.push_back(std::move(level));

  auto discard = [&](const std::string& message) {
    ::unlink(file.c_str());
    throw CommandFailure(message);
  };
  for (const kc::Json& record : records) {
    std::string line = writeRecord(record) + "\n";
    ssize_t n;
    do {
      n = ::write(fd.get(), line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) != line.size()) discard("Short write creating session " + name + ".");
  }
  if (::fsync(fd.get()) != 0) discard("Could not fsync session " + name + ".");

  IndexedSession session = NativeSessionStore::index(file);
  registerSessionPath(session.sessionId, file, request.agentDir);
  return session;
}

}  // namespace velinto::native::NativeSessionRuntime
