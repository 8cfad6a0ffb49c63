#include "engine/board/board_directory.hpp"

#include "engine/board/private_files.hpp"
#include "engine/store/store.hpp"

namespace brisel::board {

namespace {
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

std::filesystem::path engine_board_directory() {
  return store::BriselStore::resolve_agent_dir() / "brisel" / "board";
}

base::Result<void> validate_session_header_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 160 && ascii_alnum(id.front());
  for (std::size_t i = 1; ok && i < id.size(); ++i)
    ok = ascii_alnum(id[i]) || id[i] == '-' || id[i] == '.' || id[i] == '_';
  if (!ok) return board_failure("Invalid owned session header ID");
  return {};
}

}  // namespace brisel::board
