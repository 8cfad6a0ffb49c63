// Memory grounding: the block of background memory an agent receives at the start of a
// task, built from the project's, the user's and the global notes within a budget.
//
//   GroundingRequest req; req.repo = "velinto"; req.task = "fix the build";
//   auto g = build_grounding(store, req, query_embedding);
#pragma once

#include "engine/store/vector_index.hpp"

namespace brisel::store {

struct GroundingRequest {
  std::optional<std::string> cwd;
  std::optional<std::string> repo;
  std::optional<std::string> user;
  std::optional<std::string> task;
  int64_t budget_chars = 0;
  bool local_only = false;
};

struct GroundingResponse {
  std::optional<std::string> text;
  std::string repo;
  std::string user;
  std::optional<std::string> space_id;
  int64_t project_admitted = 0, project_total = 0;
  int64_t user_admitted = 0, user_total = 0;
  int64_t global_admitted = 0, global_total = 0;
  int64_t topics_shown = 0;
};

Result<GroundingResponse> build_grounding(BriselStore& store, const GroundingRequest& request,
                                          const std::optional<QueryEmbedding>& embedding);

// The project key of a folder: the name of the git repository that holds it (a linked
// worktree maps to its main repository), else the folder's own name.
std::optional<std::string> resolve_repo_slug(const std::filesystem::path& dir);

}  // namespace brisel::store
