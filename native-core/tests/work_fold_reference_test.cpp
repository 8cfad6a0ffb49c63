// The work fold against a plain reference on random ledgers. The fold keeps an index from
// todo id to position; the reference below finds todos by scanning the list, the way the
// ledger rules read. Both must agree byte for byte on every ledger: duplicate ids,
// renamed and unnamed todos, deletes, effects on unknown todos, transactions with wrong
// revisions, and entries on side branches that the resolved branch leaves out.
#include <gtest/gtest.h>

#include <random>

#include "test_support.hpp"
#include "work/work_ledger.hpp"

using kc::Json;
using kctest::TempDir;

namespace {

// ---------------------------------------------------------------- reference fold

namespace reference {

bool non_null(const Json* v) { return v && !v->is_null(); }

Json time_value(std::int64_t t) { return Json::number_value(static_cast<double>(t)); }

void apply_update(Json& target, const Json& update) {
  for (const auto& m : update.members) {
    if (m.second.is_null()) {
      target.remove(m.first);
    } else {
      target.put(m.first, m.second);
    }
  }
}

Json* scan_for_todo(std::vector<Json>& todos, std::string_view id) {
  for (auto& todo : todos) {
    const Json* tid = todo.find("id");
    if (tid && tid->is_string() && tid->text == id) return &todo;
  }
  return nullptr;
}

void apply_one(kc::WorkFoldResult& s, const Json& effect, std::int64_t t, bool in_tx) {
  const std::string kind = kc::string_field(effect, "type", "");
  if (kind == "goal_created") {
    const Json* goal = effect.find("goal");
    if (goal && goal->is_object()) {
      s.goal = *goal;
      kc::ensure_array(s.goal, "holds");
    }
  } else if (kind == "goal_updated") {
    const Json* update = effect.find("update");
    if (!s.goal.is_object() || !update || !update->is_object()) return;
    Json goal = s.goal;
    apply_update(goal, *update);
    const Json* clear = effect.find("clearTokenBudget");
    if (clear && clear->is_true()) goal.remove("tokenBudget");
    kc::ensure_array(goal, "holds");
    goal.put("updatedAt", time_value(t));
    s.goal = goal;
  } else if (kind == "todo_added") {
    const Json* item = effect.find("item");
    if (!item || !item->is_object()) return;
    const std::string id = kc::string_field(*item, "id", "");
    if (id.empty()) return;
    Json todo = *item;
    if (!todo.find("goalId")) {
      std::string goal_id = s.goal.is_object() ? kc::string_field(s.goal, "id", "") : "";
      todo.put("goalId", goal_id.empty() ? Json() : Json::string_value(goal_id));
    }
    kc::ensure_array(todo, "notes");
    kc::ensure_array(todo, "subtasks");
    if (!todo.find("executionAuthorization")) todo.put("executionAuthorization", Json::string("authorized"));
    const Json* created = todo.find("createdAt");
    if (!created || !created->is_number() || !(created->number >= 0)) todo.put("createdAt", time_value(t));
    todo.put("updatedAt", time_value(t));
    if (Json* existing = scan_for_todo(s.todos, id)) {
      *existing = todo;
    } else {
      s.todos.push_back(todo);
    }
  } else if (kind == "todo_updated") {
    const std::string id = kc::string_field(effect, "itemId", "");
    const Json* update = effect.find("update");
    if (id.empty() || !update || !update->is_object()) return;
    Json* todo = scan_for_todo(s.todos, id);
    if (!todo) return;
    const std::string lane_before = kc::string_field(*todo, "lane", "todo");
    const Json* created = todo->find("createdAt");
    Json created_copy = created ? *created : time_value(t);
    apply_update(*todo, *update);
    todo->put("createdAt", created_copy);
    todo->put("updatedAt", time_value(t));
    if (!in_tx) return;
    const Json* origin = update->find("completionOrigin");
    if (origin && origin->is_string() && origin->text == "agent") {
      todo->remove("humanDisposition");
    } else if (non_null(update->find("humanDisposition"))) {
      todo->remove("verification");
      todo->remove("rejection");
    }
    const Json* lane = update->find("lane");
    if (lane && lane->is_string() && lane->text != lane_before && lane->text != "done" && lane->text != "rejected") {
      for (const char* key : {"verification", "rejection", "humanDisposition", "completionOrigin"}) todo->remove(key);
    }
  } else if (kind == "todo_moved") {
    const std::string id = kc::string_field(effect, "itemId", "");
    const std::string lane = kc::string_field(effect, "toLane", "");
    if (id.empty() || lane.empty()) return;
    Json* todo = scan_for_todo(s.todos, id);
    if (!todo) return;
    todo->put("lane", Json::string_value(lane));
    for (const char* key : {"verification", "rejection"}) {
      const Json* v = effect.find(key);
      if (non_null(v)) {
        todo->put(key, *v);
      } else {
        todo->remove(key);
      }
    }
    const bool terminal = lane == "done" || lane == "rejected";
    if (in_tx || terminal) {
      todo->remove("humanDisposition");
      if (terminal) {
        todo->put("completionOrigin", Json::string_value(kc::string_field(effect, "completionOrigin", "agent")));
      } else {
        todo->remove("completionOrigin");
      }
    }
    todo->put("updatedAt", time_value(t));
  } else if (kind == "todo_deleted") {
    const std::string id = kc::string_field(effect, "itemId", "");
    if (id.empty()) return;
    std::vector<Json> kept;
    for (const Json& todo : s.todos) {
      const Json* tid = todo.find("id");
      if (tid && tid->is_string() && tid->text != id) kept.push_back(todo);
    }
    s.todos = kept;
  }
}

bool fold(const kc::SessionIndex& index, const kc::MappedFile& file, const std::vector<std::size_t>& branch,
          kc::WorkFoldResult& out, kc::Error& error) {
  out = kc::WorkFoldResult();
  std::int64_t latest = -1;
  bool work_seen = false;
  for (std::size_t pos : branch) {
    if (pos >= index.entries.size()) continue;
    const kc::EntryHead& head = index.entries[pos];
    if (head.type != "custom") continue;
    const bool legacy = head.custom_type == "pi-codex-goal";
    if (!legacy && !kc::is_work_custom_type(head.custom_type)) continue;
    Json entry;
    if (!kc::parse_entry(file, head, entry, error)) return false;
    const Json* data = entry.find("data");
    if (legacy) {
      const Json* goal = data && data->is_object() ? data->find("goal") : nullptr;
      if (goal && goal->is_object()) out.goal = *goal;
      continue;
    }
    if (!data || !data->is_object()) {
      error.set("invalid_work_entry", "Invalid work entry payload");
      return false;
    }
    std::int64_t t = 0;
    const Json* occurred = data->find("occurredAt");
    const Json* stamp = entry.find("timestamp");
    if (occurred && occurred->is_number() && occurred->number >= 0) {
      t = kc::round_half_away(occurred->number);
    } else if (!(stamp && stamp->is_string() && kc::parse_iso8601_millis(stamp->text, t))) {
      error.set("invalid_work_entry", "Work entry without a valid time");
      return false;
    }
    ++out.entry_count;
    if (kc::string_field(*data, "type", "") == "transaction") {
      const Json* effects = data->find("effects");
      if (!effects || !effects->is_array() || effects->items.empty()) {
        error.set("invalid_work_entry", "Atomic work transaction without effects");
        return false;
      }
      const Json* expected = data->find("expectedWorkRevision");
      const std::int64_t want = expected && expected->is_number() ? kc::round_half_away(expected->number) : -1;
      if (!expected || want != out.revision) {
        error.set("work_revision_conflict", "Work transaction expected revision does not match the reduced state");
        return false;
      }
      for (const Json& effect : effects->items) {
        if (effect.is_object()) apply_one(out, effect, t, true);
      }
      const Json* resulting = data->find("resultingWorkRevision");
      out.revision = resulting && resulting->is_number() ? kc::round_half_away(resulting->number) : out.revision + 1;
    } else {
      ++out.revision;
      apply_one(out, *data, t, false);
      if (out.goal.is_object()) {
        out.goal.put("revision", time_value(out.revision));
        out.goal.put("updatedAt", time_value(t));
      }
    }
    latest = std::max(latest, t);
    work_seen = true;
  }
  out.provenance = work_seen ? "native" : out.goal.is_object() ? "legacy" : "none";
  out.last_work_at = latest;
  if (out.goal.is_object()) kc::ensure_array(out.goal, "holds");
  return true;
}

}  // namespace reference

// ---------------------------------------------------------------- random ledgers

// Writes journals whose work entries draw on a small pool of todo ids, so that adds
// replace, updates rename todos onto each other and deletes hit several todos at once.
class LedgerGenerator {
 public:
  explicit LedgerGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string journal(int entries) {
    std::string out = R"({"type":"session","version":3,"id":"s"})" "\n";
    revision_ = 0;
    for (int i = 0; i < entries; ++i) {
      const std::string id = "e" + std::to_string(i);
      // Mostly a chain; now and then a side branch from an earlier entry, so the
      // resolved branch leaves some work entries out.
      std::string parent = i == 0 ? "null" : "\"e" + std::to_string(chance(8) ? pick(i) : i - 1) + "\"";
      std::string type = "custom";
      std::string custom = pick_of({"kestrum.work.v2", "kestrum.work", "kestrum:work", "kestrum.work.v1"});
      if (chance(30)) custom = "pi-codex-goal";
      if (chance(30)) type = "message";
      if (chance(40)) custom = "other.type";
      out += R"({"type":")" + type + R"(","customType":")" + custom + R"(","id":")" + id + R"(","parentId":)" +
             parent + R"(,"timestamp":"2026-01-02T03:04:05.000Z","data":)" +
             (custom == "pi-codex-goal" ? R"({"goal":)" + goal() + "}" : payload(i)) + "}\n";
    }
    return out;
  }

 private:
  bool chance(int one_in) { return rng_() % static_cast<unsigned>(one_in) == 0; }
  int pick(int below) { return static_cast<int>(rng_() % static_cast<unsigned>(below)); }
  std::string pick_of(std::initializer_list<const char*> options) {
    return *(options.begin() + pick(static_cast<int>(options.size())));
  }
  std::string todo_id() { return "\"t" + std::to_string(pick(12)) + "\""; }
  std::string lane() { return pick_of({"\"todo\"", "\"in_progress\"", "\"test\"", "\"done\"", "\"rejected\"", "\"odd\""}); }

  std::string goal() {
    return R"({"id":"g)" + std::to_string(pick(3)) + R"(","objective":"ship","status":"active","tokenBudget":5})";
  }

  std::string effect() {
    switch (pick(11)) {
      case 0: return R"({"type":"goal_created","goal":)" + goal() + "}";
      case 1: return R"({"type":"goal_updated","update":{"status":"paused","notes":null},"clearTokenBudget":true})";
      case 2:
      case 3:
        return R"({"type":"todo_added","item":{"id":)" + todo_id() + R"(,"title":"x)" + std::to_string(pick(99)) +
               R"(","lane":)" + lane() + R"(,"order":)" + std::to_string(pick(4)) +
               (chance(3) ? R"(,"createdAt":-1)" : "") + (chance(4) ? R"(,"goalId":null)" : "") + "}}";
      case 4: {
        // Renames (onto another todo's id), unnamed todos and plain field changes.
        std::string update = pick_of({R"({"id":)" , R"({"title":"renamed","lane":)", R"({"humanDisposition":"ok","completionOrigin":)",
                                      R"({"notes":null,"createdAt":)"});
        if (update == R"({"id":)") {
          update += chance(3) ? "null" : chance(3) ? "7" : todo_id();
        } else if (update == R"({"title":"renamed","lane":)") {
          update += lane();
        } else if (update == R"({"notes":null,"createdAt":)") {
          update += "5";
        } else {
          update += pick_of({"\"agent\"", "\"human\""});
        }
        return R"({"type":"todo_updated","itemId":)" + todo_id() + R"(,"update":)" + update + "}}";
      }
      case 5:
      case 6:
        return R"({"type":"todo_moved","itemId":)" + todo_id() + R"(,"toLane":)" + lane() +
               (chance(2) ? R"(,"verification":{"method":"test"})" : "") + (chance(3) ? R"(,"completionOrigin":"human")" : "") + "}";
      case 7: return R"({"type":"todo_deleted","itemId":)" + todo_id() + "}";
      case 8: return R"({"type":"todo_updated","itemId":"nobody","update":{"title":"y"}})";
      case 9: return R"({"type":"todo_moved","itemId":"nobody","toLane":"done"})";
      default: return R"({"type":"unknown_kind"})";
    }
  }

  std::string payload(int i) {
    const std::string at = chance(20) ? "" : R"(,"occurredAt":)" + std::to_string(1000 + i);
    if (!chance(3)) {
      ++revision_;
      std::string e = effect();
      return e.substr(0, e.size() - 1) + at + "}";
    }
    // Transactions; the expected revision is the folded one only on the main chain, so
    // side branches and the odd wrong number also exercise the conflict path.
    std::string effects;
    for (int n = 1 + pick(4); n > 0; --n) effects += (effects.empty() ? "" : ",") + (chance(10) ? "3" : effect());
    std::string expected = chance(60) ? "999" : std::to_string(revision_);
    revision_ += 1;
    return R"({"type":"transaction","expectedWorkRevision":)" + expected + R"(,"effects":[)" + effects + "]" + at + "}";
  }

  std::mt19937 rng_;
  std::int64_t revision_ = 0;
};

// Everything a fold gives, as text: the error or the result, the reduced state and the
// snapshot.
std::string describe(bool ok, const kc::WorkFoldResult& fold, const kc::Error& err) {
  if (!ok) return "error " + err.code + ": " + err.message;
  Json todos = Json::array();
  for (const Json& t : fold.todos) todos.items.push_back(t);
  return kc::write_json(todos) + "\n" + kc::write_json(kc::reduce_work_state(fold, 1500)) + "\n" +
         kc::format_work_snapshot(fold);
}

}  // namespace

TEST(WorkFoldReference, RandomLedgersFoldAsTheReferenceDoes) {
  TempDir dir;
  int failures_seen = 0;
  int todos_seen = 0;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    LedgerGenerator gen(seed);
    const std::string path = dir.write("ledger.jsonl", gen.journal(1 + static_cast<int>(seed % 80)));
    kc::MappedFile file;
    kc::SessionIndex index;
    kc::Error err;
    ASSERT_TRUE(kc::load_session(path, file, index, err)) << err.message;
    std::vector<std::size_t> branch;
    ASSERT_TRUE(kc::resolve_branch_heads(index, nullptr, branch, err)) << err.message;

    kc::WorkFoldResult fast, plain;
    kc::Error fast_err, plain_err;
    const bool fast_ok = kc::fold_work(index, file, branch, fast, fast_err);
    const bool plain_ok = reference::fold(index, file, branch, plain, plain_err);
    ASSERT_EQ(describe(fast_ok, fast, fast_err), describe(plain_ok, plain, plain_err)) << "seed " << seed;
    failures_seen += fast_ok ? 0 : 1;
    todos_seen += static_cast<int>(fast.todos.size());
    // The reduction that moves the todos out of the fold gives the same document as the
    // one that copies them.
    if (fast_ok) {
      ASSERT_EQ(kc::write_json(kc::reduce_work_state(std::move(fast), 1500)),
                kc::write_json(kc::reduce_work_state(plain, 1500)))
          << "seed " << seed;
    }
  }
  // The generator reaches both outcomes, so the comparison covers both.
  EXPECT_GT(failures_seen, 10);
  EXPECT_GT(todos_seen, 400);
}

TEST(WorkFoldReference, RenamesDuplicatesAndUnnamedTodosAsTheReferenceDoes) {
  // Renames onto an existing id (the first in ledger order is then the one found), a
  // todo losing its id, and a delete that takes duplicates and unnamed todos together;
  // run one effect at a time through the public form and all in one transaction.
  const std::vector<std::string> effects = {
      R"({"type":"todo_added","item":{"id":"a","n":1}})",
      R"({"type":"todo_added","item":{"id":"x"}})",
      R"({"type":"todo_added","item":{"id":"b","n":2}})",
      R"({"type":"todo_added","item":{"id":"c","n":3}})",
      R"({"type":"todo_updated","itemId":"x","update":{"id":5}})",
      R"({"type":"todo_updated","itemId":"c","update":{"id":"a"}})",
      R"({"type":"todo_updated","itemId":"b","update":{"id":"a"}})",
      R"({"type":"todo_moved","itemId":"a","toLane":"done"})",
      R"({"type":"todo_updated","itemId":"a","update":{"id":null}})",
      R"({"type":"todo_moved","itemId":"a","toLane":"test"})",
      R"({"type":"todo_added","item":{"id":"a","fresh":true}})",
      R"({"type":"todo_updated","itemId":"5","update":{"title":"not found: the id is a number"}})",
      R"({"type":"todo_added","item":{"id":"d"}})",
      R"({"type":"todo_deleted","itemId":"a"})",
      R"({"type":"todo_moved","itemId":"d","toLane":"in_progress"})",
  };
  kc::WorkFoldResult fast, plain;
  std::int64_t t = 10;
  for (const std::string& text : effects) {
    Json effect;
    std::string perr;
    ASSERT_TRUE(kc::parse_json(text, effect, perr));
    kc::apply_effect(fast, effect, t, false);
    reference::apply_one(plain, effect, t, false);
    ++t;
    ASSERT_EQ(describe(true, fast, {}), describe(true, plain, {})) << "after " << text;
  }
  EXPECT_EQ(fast.todos.size(), 1u);  // only "d" survives the delete

  std::string all;
  for (const std::string& e : effects) all += (all.empty() ? "" : ",") + e;
  TempDir dir;
  const std::string path = dir.write(
      "tx.jsonl", std::string(R"({"type":"session","version":3,"id":"s"})") + "\n" +
                      R"({"type":"custom","customType":"kestrum.work.v2","id":"e0","parentId":null,"data":{"type":"transaction","expectedWorkRevision":0,"occurredAt":7,"effects":[)" +
                      all + "]}}\n");
  kc::MappedFile file;
  kc::SessionIndex index;
  kc::Error err;
  ASSERT_TRUE(kc::load_session(path, file, index, err)) << err.message;
  std::vector<std::size_t> branch;
  ASSERT_TRUE(kc::resolve_branch_heads(index, nullptr, branch, err));
  kc::Error fast_err, plain_err;
  const bool fast_ok = kc::fold_work(index, file, branch, fast, fast_err);
  const bool plain_ok = reference::fold(index, file, branch, plain, plain_err);
  ASSERT_TRUE(fast_ok) << fast_err.message;
  EXPECT_EQ(describe(fast_ok, fast, fast_err), describe(plain_ok, plain, plain_err));
}

TEST(WorkFoldReference, RecordedLedgerFoldsAndReducesAsTheReferenceDoes) {
  const std::string path = kctest::fixture("journals/work_ledger.jsonl");
  kc::MappedFile file;
  kc::SessionIndex index;
  kc::Error err;
  ASSERT_TRUE(kc::load_session(path, file, index, err)) << err.message;
  std::vector<std::size_t> branch;
  ASSERT_TRUE(kc::resolve_branch_heads(index, nullptr, branch, err)) << err.message;
  kc::WorkFoldResult fast, plain;
  kc::Error fast_err, plain_err;
  const bool fast_ok = kc::fold_work(index, file, branch, fast, fast_err);
  const bool plain_ok = reference::fold(index, file, branch, plain, plain_err);
  ASSERT_TRUE(fast_ok) << fast_err.message;
  ASSERT_EQ(describe(fast_ok, fast, fast_err), describe(plain_ok, plain, plain_err));
  EXPECT_EQ(kc::write_json(kc::reduce_work_state(std::move(fast), 1500)),
            kc::write_json(kc::reduce_work_state(plain, 1500)));
}
