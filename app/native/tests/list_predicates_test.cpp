// The list tests of local server discovery and their neighbours, on hand-written listings.
#include <gtest/gtest.h>

#include "list_predicates.hpp"

namespace velinto::native {
namespace {

namespace LP = ListPredicates;

struct Listing {
  std::vector<kc::Json> objects;
  LP::List list;
  explicit Listing(const std::string& json) {
    kc::Json doc;
    std::string error;
    EXPECT_TRUE(kc::parse_json(json, doc, error)) << error;
    objects = doc.items;
    for (const auto& o : objects) list.push_back(&o);
  }
};

TEST(ListPredicates, TestsOverListings) {
  struct Case {
    const char* name;
    std::string json;
    bool capability, mlxOrExo, digestSize, placeholderCreated, placeholderPermission, omlx;
  } cases[] = {
      {"empty", "[]", false, false, false, false, false, false},
      {"capabilities and modalities", R"([{"capabilities":["chat"],"input_modalities":[]}])", true, false, false, false, false, false},
      {"capabilities only", R"([{"capabilities":["chat"]}])", false, false, false, false, false, false},
      {"modalities not strings", R"([{"capabilities":[],"input_modalities":[1]}])", false, false, false, false, false, false},
      {"exo", R"([{"owned_by":"x"},{"owned_by":"exo"}])", false, true, false, false, false, false},
      {"OMLX in capitals", R"([{"owned_by":"OMLX"}])", false, false, false, false, false, false},
      {"omlx", R"([{"owned_by":"omlx"}])", false, false, false, false, false, true},
      {"owner a number", R"([{"owned_by":5}])", false, false, false, false, false, false},
      {"digest and size", R"([{"digest":"sha","size":12}])", false, false, true, false, false, false},
      {"size as text", R"([{"digest":"sha","size":"12"}])", false, false, false, false, false, false},
      {"created 1", R"([{"created":1,"owned_by":"me"}])", false, false, false, true, false, false},
      {"created 1.5", R"([{"created":1.5,"owned_by":"me"}])", false, false, false, false, false, false},
      {"created as text", R"([{"created":"1","owned_by":"me"}])", false, false, false, false, false, false},
      {"placeholder permission", R"([{"object":"model_permission","id":"placeholder"}])", false, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    Listing l(c.json);
    EXPECT_EQ(LP::hasCapabilityLists(l.list), c.capability) << c.name;
    EXPECT_EQ(LP::ownedByMlxServerOrExo(l.list), c.mlxOrExo) << c.name;
    EXPECT_EQ(LP::hasDigestAndSize(l.list), c.digestSize) << c.name;
    EXPECT_EQ(LP::hasPlaceholderCreationTime(l.list), c.placeholderCreated) << c.name;
    EXPECT_EQ(LP::hasPlaceholderPermission(l.list), c.placeholderPermission) << c.name;
    EXPECT_EQ(LP::ownedBy(l.list, "omlx"), c.omlx) << c.name;
  }
  EXPECT_TRUE(LP::hasStringUnder(Listing(R"([{"state":1},{"state":"loaded"}])").list, "state"));
  EXPECT_FALSE(LP::hasStringUnder(Listing(R"([{"key":null}])").list, "key"));
}

TEST(ListPredicates, SearchesAndTransforms) {
  Listing l(R"([{"id":"a"},{"id":2},{},{"id":"b"}])");
  EXPECT_EQ(LP::stringValues(l.list, "id"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(LP::entryWithId(l.list, "b"), l.list[3]);
  EXPECT_EQ(LP::entryWithId(l.list, "c"), nullptr);
  EXPECT_EQ(LP::entryWithOptionalId(l.list, std::nullopt), l.list[1]);  // a number is not a string id
  EXPECT_EQ(LP::entryWithOptionalId(l.list, std::string("a")), l.list[0]);
  EXPECT_EQ(LP::firstModelDefinitionLine({"from base", "# FROM x", "FROM ./m.gguf", "FROM other"}), "FROM ./m.gguf");
  EXPECT_FALSE(LP::firstModelDefinitionLine({"from base"}));
  EXPECT_EQ(LP::lowerCasedHeaderNames({{"Authorization", "x"}, {"Content-Type", "y"}}),
            (std::vector<std::string>{"authorization", "content-type"}));
}

}  // namespace
}  // namespace velinto::native
