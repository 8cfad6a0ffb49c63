// The work ledger's two entry-point operations: the reduced work state of a journal and
// its board projection.
#include "capi/operations.hpp"
#include "platform/platform.hpp"
#include "work/work_ledger.hpp"

namespace kc {

namespace {

bool load_and_fold(const std::string& path, MappedFile& file, SessionIndex& index, WorkFoldResult& fold,
                   Error& error) {
  if (!load_session(path, file, index, error)) return false;
  std::vector<std::size_t> branch;
  if (!resolve_branch_heads(index, nullptr, branch, error)) return false;
  return fold_work(index, file, branch, fold, error);
}

}  // namespace

bool work_reduce_session(const std::string& path, Json& out, Error& error) {
  MappedFile file;
  SessionIndex index;
  WorkFoldResult fold;
  if (!load_and_fold(path, file, index, fold, error)) return false;
  out = reduce_work_state(std::move(fold), now_millis());
  out.put("sessionId", Json::string_value(index.session_id));
  out.put("leafId", index.leaf_id.empty() ? Json() : Json::string_value(index.leaf_id));
  return true;
}

bool board_projection(const std::string& given, Json& out, Error& error) {
  std::string path;
  if (!resolve_session_path(given, path, error)) return false;
  MappedFile file;
  SessionIndex index;
  WorkFoldResult fold;
  if (!load_and_fold(path, file, index, fold, error)) return false;
  out = project_board(index, fold, now_millis());
  return true;
}

}  // namespace kc
