#include "engine/skills/api/context_handles.hpp"

#include "engine/records/codec.hpp"
#include "base/uuid.hpp"
#include "engine/skills/local_identity.hpp"
#include "engine/skills/project_context.hpp"
#include "engine/skills/scope_authorization.hpp"
#include "engine/skills/skill_writer.hpp"
#include "engine/store/project_keys.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisel::skills::api {

namespace {

using store::SkillError;
using store::SkillErrorCode;

constexpr size_t kMaxHandleBytes = 16384;

SkillError refused(std::string message) {
  return SkillError::make(SkillErrorCode::AUTHORIZATION_REQUIRED, std::move(message));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

const std::string* string_member(const records::Value& v, std::string_view name) {
  const records::Value* m = v.find(name);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::optional<std::string> project_member(const records::Value& v) {
  const std::string* p = string_member(v, "project_id");
  return p ? std::optional<std::string>(*p) : std::nullopt;
}

SkillError io_error(const std::string& what) { return SkillError::make(SkillErrorCode::IO_ERROR, "io error: " + what); }

// Creates the file exclusively (never through a link), writes and syncs it.
std::optional<SkillError> write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return io_error(path.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(path.string() + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  if (::fsync(file.fd) != 0) return io_error(path.string() + ": " + std::strerror(errno));
  return std::nullopt;
}

}  // namespace

store::SkillResult<records::Value> issue_context_handle(base::sqlite::Database& db,
                                                        const std::filesystem::path& engine_root,
                                                        const std::filesystem::path& working_directory) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::canonical(working_directory, ec);
  if (ec) return io_error(ec.message());
  auto project = ensure_skill_project_for_repo(db, cwd);
  if (auto* e = std::get_if<SkillError>(&project)) return *e;
  const ProjectContext& context = std::get<ProjectContext>(project);

  const std::filesystem::path dir = engine_root / "contexts";
  std::filesystem::create_directories(dir, ec);
  if (ec) return io_error(ec.message());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return io_error(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return refused("contexts directory must be a regular directory");
  if (::chmod(dir.c_str(), 0700) != 0) return io_error(std::strerror(errno));

  const std::string id = base::Uuid::v4().str();
  records::Value content = records::Value::object();
  content.set("context_id", id);
  content.set("created_at", writer_timestamp());
  content.set("cwd", cwd.string());
  content.set("device_id", context.identity.device_id);
  content.set("project_id", context.project_id ? records::Value(*context.project_id) : records::Value());
  content.set("schema_version", 1);
  content.set("user_id", context.identity.user_id);
  const std::string text = records::to_text(content);
  const std::filesystem::path file = dir / (id + ".json");
  if (auto e = write_new_private_file(file, text)) return *e;
  if (auto r = db.exec("INSERT INTO skill_context_handles(context_id,canonical_json) VALUES(?1,?2)", id, text); !r)
    return SkillError::make(SkillErrorCode::DB_ERROR, "context registration failed: " + r.error().message);
  auto generation = store::SkillCatalog(db).catalog_generation();
  if (auto* e = std::get_if<SkillError>(&generation)) return *e;

  records::Value reply = records::Value::object();
  reply.set("catalog_generation", std::get<int64_t>(generation));
  reply.set("context_handle", file.string());
  reply.set("project_id", content["project_id"]);
  reply.set("user_id", context.identity.user_id);
  return reply;
}

store::SkillResult<ContextHandle> load_context_handle_file(base::sqlite::Database& db,
                                                           const std::filesystem::path& path, ContextMode mode) {
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return refused(std::string("context file cannot be opened: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0600 || st.st_size > static_cast<off_t>(kMaxHandleBytes))
    return refused("context file must be an issued regular owner-only 0600 handle");
  // One byte past the limit, so a file that grew after fstat is still caught.
  std::string text(kMaxHandleBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(std::string("context file cannot be opened: ") + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxHandleBytes) return refused("context handle exceeds size limit");
  text.resize(got);

  auto document = records::parse_value(text);
  if (!document || !document->is_object()) return refused("invalid context handle JSON");
  const std::string* id = string_member(*document, "context_id");
  if (!id) return refused("context handle has no id");

  auto st_lookup = db.prepare("SELECT canonical_json FROM skill_context_handles WHERE context_id=?1");
  if (!st_lookup) return SkillError::make(SkillErrorCode::DB_ERROR, "context registry read failed: " + st_lookup.error().message);
  if (auto b = st_lookup->bind(1, *id); !b) return SkillError::make(SkillErrorCode::DB_ERROR, "context registry read failed: " + b.error().message);
  auto row = st_lookup->step();
  if (!row) return SkillError::make(SkillErrorCode::DB_ERROR, "context registry read failed: " + row.error().message);
  if (!*row) return refused("context handle was not issued by this store");
  auto issued = records::parse_value(st_lookup->column_text(0));
  if (!issued || !(*issued == *document)) return refused("context handle differs from its issued binding");
  const std::string* cwd = string_member(*document, "cwd");
  if (!cwd) return refused("issued context has no cwd");

  ContextHandle handle;
  handle.context_id = *id;
  handle.cwd = *cwd;
  handle.project_id = project_member(*document);
  if (const std::string* user = string_member(*document, "user_id")) handle.user_id = *user;
  if (const std::string* device = string_member(*document, "device_id")) handle.device_id = *device;
  handle.document = std::move(*document);

  // The handle speaks for the identity it was issued to only while that is still this
  // store's identity.
  auto identity = load_local_identity(db);
  if (auto* e = std::get_if<SkillError>(&identity)) return *e;
  const auto& current = std::get<std::optional<LocalIdentity>>(identity);
  const std::string stale = "issued context identity or project binding is stale; issue a new skills context";
  if (!current || current->user_id != handle.user_id || current->device_id != handle.device_id) return refused(stale);
  if (mode == ContextMode::session) return handle;
  // In request mode the directory must still belong to the project it was issued for.
  auto now = resolve_project_for_path(db, handle.cwd);
  if (auto* e = std::get_if<SkillError>(&now)) return *e;
  if (std::get<std::optional<std::string>>(now) != handle.project_id) return refused(stale);
  if (handle.project_id) {
    const records::SkillScope scope = records::scope::Project{records::ProjectId{*handle.project_id}};
    if (auto denied = authorize_skill_scope(*current, db, scope, "read")) return *denied;
  }
  return handle;
}

}  // namespace brisel::skills::api
