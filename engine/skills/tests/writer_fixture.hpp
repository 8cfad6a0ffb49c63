// Write calls for the writer's tests and its crash child: a personal scope of one local
// user and device, and packages built from (path, text) pairs. The same key index always
// gives the same call, so a replay after a crash sends exactly the request that was cut.
#pragma once

#include "base/sqlite.hpp"
#include "engine/skills/skill_writer.hpp"

#include <string>
#include <utility>
#include <vector>

namespace brisel::skills::testing {

inline const std::string kWriterUser = "usr_00000000-0000-4000-8000-0000000000a1";
inline const std::string kWriterDevice = "dev_writer_test";

inline records::SkillScope personal_scope() {
  return records::SkillScope{records::scope::Personal{records::UserId{kWriterUser}}};
}

inline WriterIdentity writer_identity() { return WriterIdentity{LocalIdentity{kWriterUser, kWriterDevice, ""}, {}}; }

inline bool insert_local_identity(base::sqlite::Database& db) {
  return db
      .exec("INSERT OR IGNORE INTO skill_local_identity (singleton, user_id, device_id, display_name, created_at) "
            "VALUES (1,?1,?2,'',datetime('now'))",
            kWriterUser, kWriterDevice)
      .ok();
}

using FileList = std::vector<std::pair<std::string, std::string>>;

inline std::string skill_md(const std::string& name, const std::string& description, const std::string& body = "",
                            const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: " + description + "\n" + extra + "---\n# " + name + "\n" + body;
}

inline records::StagedSource staged(const FileList& files) {
  records::StagedSource s;
  for (const auto& [path, text] : files)
    s.files.push_back(records::StagedFile{path, std::vector<uint8_t>(text.begin(), text.end()), false});
  s.source = records::source::Local{"test"};
  s.snapshot_digest = records::Blake3Digest{Digest::from_raw("snapshot").text()};
  return s;
}

inline std::vector<records::Blake3Digest> heads(std::initializer_list<std::string> digests) {
  std::vector<records::Blake3Digest> out;
  for (const auto& d : digests) out.push_back(records::Blake3Digest{d});
  return out;
}

inline records::WriteCall create_call(const std::string& slug, const std::string& key, const FileList& files) {
  return records::WriteCall{records::mode::Create{personal_scope(), slug, staged(files)}, key, "create " + slug};
}
inline records::WriteCall replace_call(const std::string& slug, const std::string& key,
                                       std::vector<records::Blake3Digest> expected, const FileList& files) {
  return records::WriteCall{records::mode::FullReplace{personal_scope(), slug, std::move(expected), staged(files)},
                            key, "replace " + slug};
}
inline records::WriteCall delete_call(const std::string& slug, const std::string& key,
                                      std::vector<records::Blake3Digest> expected) {
  return records::WriteCall{records::mode::Delete{personal_scope(), slug, std::move(expected)}, key, "delete " + slug};
}

// A package of `count` files: SKILL.md and notes, the content set by `version`.
inline FileList package_files(const std::string& slug, int count, int version) {
  FileList files{{"SKILL.md", skill_md(slug, "Package " + slug + " version " + std::to_string(version))}};
  for (int i = 1; i < count; ++i)
    files.emplace_back("docs/note-" + std::to_string(i) + ".md",
                       "note " + std::to_string(i) + " of " + slug + " v" + std::to_string(version) + "\n" +
                           std::string(200 + i * 13, 'a' + static_cast<char>(i % 26)));
  return files;
}

inline std::string crash_slug(int i) { return "crash-" + std::to_string(i); }
inline records::WriteCall crash_create_call(int i) {
  return create_call(crash_slug(i), "create-" + std::to_string(i), package_files(crash_slug(i), 20, i));
}

}  // namespace brisel::skills::testing
