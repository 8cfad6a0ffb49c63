// Received events are outside input: cut and randomly changed event texts, and random
// envelopes, must each be refused with an error (or, unchanged, admitted) and never
// leave part of a batch behind.
#include "engine/skills/tests/admission_fixture.hpp"

#include <random>

namespace brisel::skills::testing {
namespace {

Value random_value(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 2 ? 4 : 6);
  static const char* kNames[] = {"event_id",   "observed_at", "parents",        "metadata", "scope", "signature",
                                 "author_key", "grant",       "schema_version", "slug",     "x",     ""};
  switch (kind(rng)) {
    case 0:
      return Value();
    case 1:
      return Value(rng() % 2 == 0);
    case 2:
      return Value(static_cast<int64_t>(static_cast<int64_t>(rng()) - (int64_t{1} << 31)));
    case 3:
      return Value(std::uniform_real_distribution<double>(-5, 5)(rng));
    case 4:
      return Value(std::string(rng() % 8, static_cast<char>('a' + rng() % 26)));
    case 5: {
      Value::Array a;
      for (unsigned i = rng() % 4; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return Value(std::move(a));
    }
    default: {
      Value o = Value::object();
      for (unsigned i = rng() % 5; i > 0; --i) o.set(kNames[rng() % std::size(kNames)], random_value(rng, depth + 1));
      return o;
    }
  }
}

TEST_F(AdmissionTest, CutAndChangedEventTextsAreRefusedWhole) {
  auto root = build({}, author_);
  auto child = child_of(root, "# v2\n");
  const std::string text = records::encode_text(child.event);
  std::mt19937 rng(7);
  int decoded = 0;
  auto try_text = [&](const std::string& candidate) {
    auto event = records::decode_text<records::Event>(candidate);
    if (!event) return;
    ++decoded;
    auto r = admit({root.event, *event});
    if (std::holds_alternative<SkillError>(r)) {
      EXPECT_EQ(skill_rows(), 0) << candidate;
    } else {
      // Only a change that leaves the event as signed may pass.
      EXPECT_EQ(event->envelope, child.event.envelope);
      EXPECT_EQ(event->revision, child.event.revision);
      ASSERT_TRUE(store_->db().exec_script(
          "DELETE FROM skill_search_fts; DELETE FROM skill_heads; DELETE FROM skill_files; "
          "DELETE FROM skill_revision_metadata; DELETE FROM skill_revisions; DELETE FROM skill_events; "
          "DELETE FROM skill_slot_ledger; DELETE FROM skill_outbox; DELETE FROM skill_derivatives; "
          "DELETE FROM skill_packages; DELETE FROM skill_sleep_dirty; DELETE FROM skill_sleep_buckets;"));
    }
  };
  for (size_t cut = 0; cut < text.size(); cut += 1 + text.size() / 150) try_text(text.substr(0, cut));
  for (int i = 0; i < 300; ++i) {
    std::string changed = text;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n)
      changed[rng() % changed.size()] = static_cast<char>(rng() % 256);
    try_text(changed);
  }
  EXPECT_GT(decoded, 0);
}

TEST_F(AdmissionTest, RandomEnvelopesAreRefused) {
  auto root = build({}, author_);
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    auto event = root.event;
    if (i % 2 == 0) {
      event.envelope = random_value(rng, 0);
    } else {
      // A signed envelope with one member replaced by random JSON.
      const auto& members = root.event.envelope.as_object();
      event.envelope.set(members[rng() % members.size()].first, random_value(rng, 1));
    }
    auto r = admit({event});
    EXPECT_TRUE(std::holds_alternative<SkillError>(r)) << records::to_text(event.envelope);
  }
  EXPECT_EQ(skill_rows(), 0);
  EXPECT_EQ(generation(), 0);
}

}  // namespace
}  // namespace brisel::skills::testing
