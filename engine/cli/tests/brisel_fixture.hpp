// Runs the real `brisel` executable on a store file in a fresh folder, with an
// environment that points every default (home, agent folder, model store) inside it.
#pragma once

#include "base/process.hpp"
#include "base/tests/test_support.hpp"
#include "engine/store/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brisel::cli::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The environment variables a test run never inherits: each one moves a default.
inline const std::vector<std::string> kIsolatedVariables = {
    "BRISEL_DB",        "BRISEL_VAULT",        "PI_CODING_AGENT_DIR",       "BRISEL_USER",
    "BRISEL_BIND",      "KESTRUM_EMBED_URL",   "BRISEL_DISABLE_LOCAL_EMBED", "BRISEL_QUENCHET_DIR",
    "KESTRUM_QUENCHET_DIR"};

// The real brisel with `args`; `env` is added to (and wins over) the isolated environment.
inline Outcome run_brisel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const std::filesystem::path& cwd, std::string_view input = {}) {
  base::process::Options o;
  o.argv = {std::string(VELINTO_BIN_DIR) + "/brisel"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.env_set = env;
  for (const auto& name : kIsolatedVariables)
    if (!env.count(name)) o.env_unset.push_back(name);
  o.stdin_mode = base::process::Stdio::pipe;
  auto r = base::process::run(o, std::chrono::seconds(120), input);
  if (!r) {
    ADD_FAILURE() << "brisel did not run: " << r.error().message;
    return {};
  }
  return {r->status.shell_code(), r->out, r->err};
}

class BriselTest : public ::testing::Test {
 protected:
  BriselTest() : dir_("brisel-cli") {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "models");
    env_ = {{"HOME", (dir_ / "home").string()},
            {"USER", "tester"},
            {"BRISEL_DEVICE", "test-device"},
            {"KESTRUM_MODELS_DIR", (dir_ / "models").string()}};
  }

  std::filesystem::path db() const { return dir_ / "store" / "brisel.db"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // brisel with `args`, standard input `input`; --db is added unless `with_db` is false.
  Outcome run(std::vector<std::string> args, std::string_view input = {}, bool with_db = true,
              const std::map<std::string, std::string>& extra_env = {}) {
    if (with_db) args.insert(args.begin(), {"--db", db().string()});
    auto env = env_;
    for (const auto& [k, v] : extra_env) env[k] = v;
    return run_brisel(args, env, dir_.path(), input);
  }

  store::BriselStore open_store() {
    auto s = store::BriselStore::open(db());
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }

  int64_t query_int(base::sqlite::Sql sql) {
    auto s = open_store();
    auto st = s.db().prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->column_int64(0);
  }

  std::map<std::string, std::string> env_;

 private:
  base::testing::ScopedTempDir dir_;
};

}  // namespace brisel::cli::testing
