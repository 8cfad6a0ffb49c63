#include "engine/store/curator.hpp"

#include <gtest/gtest.h>

namespace brisel::store {
namespace {

TEST(StoreCurator, ManagedAndLatestActivity) {
  EXPECT_TRUE((CuratorRecord{"project", "agent", {}, {}, {}}).is_curator_managed());
  EXPECT_TRUE((CuratorRecord{"personal", "agent", {}, {}, {}}).is_curator_managed());
  EXPECT_FALSE((CuratorRecord{"team", "agent", {}, {}, {}}).is_curator_managed());
  EXPECT_FALSE((CuratorRecord{"project", "user", {}, {}, {}}).is_curator_managed());
  const struct {
    const char* name;
    CuratorRecord record;
    std::optional<std::string> want;
  } cases[] = {
      {"none", {"project", "agent", {}, {}, {}}, std::nullopt},
      {"offset makes viewed later", {"project", "agent", "2025-01-02T00:00:00Z", "2025-01-01T23:00:00-02:00", {}},
       "2025-01-01T23:00:00-02:00"},
      {"unparseable skipped", {"project", "agent", "yesterday", {}, "2025-03-01 10:00:00+00:00"},
       "2025-03-01 10:00:00+00:00"},
      {"tie keeps the first", {"project", "agent", "2025-01-01T00:00:00Z", "2025-01-01T01:00:00+01:00", {}},
       "2025-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record.latest_activity_at(), c.want);
  }
}

}  // namespace
}  // namespace brisel::store
