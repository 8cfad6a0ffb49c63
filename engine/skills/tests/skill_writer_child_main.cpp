// A writer process for the crash tests and the write benchmark. It opens the store,
// then creates (and every third time deletes) packages of 20 files, printing each
// idempotency key once its write committed:
//   brisel_skill_writer_child <db> <first index> <count>
// Every call is derived from its index alone, so the parent can send it again.
#include "engine/skills/tests/writer_fixture.hpp"
#include "engine/store/store.hpp"

#include <cstdio>
#include <string>

using namespace brisel::skills;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DB FIRST COUNT\n", argv[0]);
    return 2;
  }
  const std::filesystem::path db_path = argv[1];
  auto store = brisel::store::BriselStore::open(db_path);
  if (!store) return fail(store.error().message);
  if (!testing::insert_local_identity(store->db())) return fail("identity insert failed");
  auto blobs = SkillBlobStore::open(db_path.parent_path());
  if (auto* e = std::get_if<SkillError>(&blobs)) return fail(e->message);
  Writer writer(store->db(), std::get<SkillBlobStore>(blobs), testing::writer_identity());
  const int first = std::stoi(argv[2]), count = std::stoi(argv[3]);
  for (int i = first; i < first + count; ++i) {
    auto created = writer.write(testing::crash_create_call(i));
    if (auto* e = std::get_if<SkillError>(&created)) return fail(e->to_json());
    std::printf("create-%d\n", i);
    std::fflush(stdout);
    if (i % 3 != 0) continue;
    const std::string head = std::get<brisel::records::Value>(created)["revision"].as_string();
    auto deleted = writer.write(testing::delete_call(testing::crash_slug(i), "delete-" + std::to_string(i),
                                                     testing::heads({head})));
    if (auto* e = std::get_if<SkillError>(&deleted)) return fail(e->to_json());
    std::printf("delete-%d\n", i);
    std::fflush(stdout);
  }
  return 0;
}
