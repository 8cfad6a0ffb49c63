// The saved-theme document read from the app defaults and checked before use.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/command/command_failure.hpp"
#include "app/settings/app_defaults.hpp"
#include "app/settings/theme_document.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::settings {
namespace {

constexpr const char* kInvalid = "Saved themes have an unsupported or invalid format.";
const std::string kTheme = R"({"id":"6F9619FF-8B86-4011-B42D-00C04FC964FF","name":"Dusk","roles":{"accent":{"dark":{"hex":15900440,"alpha":1}}},"font":"serif"})";

std::string doc(const std::string& rest) { return "{" + rest + "}"; }

TEST(ThemeDocument, StoredBytesAndOtherValues) {
  base::testing::ScopedTempDir dir("themes");
  base::testing::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
  AppDefaults defaults = AppDefaults::load();
  EXPECT_EQ(ThemeDocument::stored(defaults), std::nullopt);
  EXPECT_EQ(ThemeDocument::load(ThemeDocument::stored(defaults)), ThemeDocument{});

  const std::string bytes = doc(R"("version":1,"themes":[)" + kTheme + "]");
  defaults.setData(ThemeDocument::kDefaultsKey, bytes);
  ASSERT_TRUE(defaults.save());
  EXPECT_EQ(ThemeDocument::stored(AppDefaults::load()), bytes);  // through the file and back

  for (const char* other : {R"("text")", "7", R"({"version":1})"}) {
    SCOPED_TRACE(other);
    ASSERT_TRUE(defaults.setJsonText(ThemeDocument::kDefaultsKey, other));
    try {
      (void)ThemeDocument::stored(defaults);
      FAIL();
    } catch (const command::CommandFailure& f) {
      EXPECT_EQ(f.message(), "Saved themes have an unrecognized format.");
    }
  }
}

TEST(ThemeDocument, ValidDocumentsLoadUnchanged) {
  ThemeDocument d = ThemeDocument::load(doc(R"("version":1,"themes":[)" + kTheme + "]"));
  EXPECT_FALSE(d.active);
  ASSERT_EQ(d.themes.size(), 1u);
  EXPECT_EQ(d.themes[0].font, ThemeFont::serif);
  EXPECT_EQ(d.themes[0].roles.at("accent"), (ThemeOverride{std::nullopt, ThemeColor{0xF29F18, 1}}));

  d = ThemeDocument::load(doc(R"("version":1,"active":"00000000-0000-4000-8000-00000000fa01","themes":[])"));
  EXPECT_EQ(d.active, "00000000-0000-4000-8000-00000000FA01");
  EXPECT_EQ(d.themeKey(*d.active), "velinto-dark");

  d = ThemeDocument::load(doc(R"("version":1,"themes":[{"id":"6F9619FF-8B86-4011-B42D-00C04FC964FF","name":"  Spaced","roles":{}}])"));
  EXPECT_EQ(d.themes[0].name, "  Spaced");  // names are not trimmed
  EXPECT_EQ(d.themes[0].font, ThemeFont::system);
}

TEST(ThemeDocument, BrokenRulesAreRefusedWithOneMessage) {
  const std::string other = R"({"id":"6F9619FF-8B86-4011-B42D-00C04FC964FF","name":"Other","roles":{}})";
  const std::string blank = R"({"id":"11111111-8B86-4011-B42D-00C04FC964FF","name":" \n ","roles":{}})";
  const std::string builtIn = R"({"id":"00000000-0000-4000-8000-00000000FA01","name":"Mine","roles":{}})";
  const std::string cases[] = {
      doc(R"("version":2,"themes":[])"),
      doc(R"("version":1,"themes":[)" + kTheme + "," + other + "]"),
      doc(R"("version":1,"themes":[)" + blank + "]"),
      doc(R"("version":1,"themes":[)" + builtIn + "]"),
      doc(R"("version":1,"active":"22222222-8B86-4011-B42D-00C04FC964FF","themes":[)" + kTheme + "]"),
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    try {
      (void)ThemeDocument::load(bytes);
      FAIL();
    } catch (const command::CommandFailure& f) {
      EXPECT_EQ(f.message(), kInvalid);
    }
  }
}

TEST(ThemeDocument, ShapeErrorsComeFromTheDecoder) {
  const struct {
    std::string bytes;
    std::string message;  // empty: any decoder error other than the format message
  } cases[] = {
      {doc(R"("themes":[])"), ""},
      {doc(R"("version":1)"), ""},
      {doc(R"("version":"1","themes":[])"), ""},
      {doc(R"("version":1,"active":"not-a-uuid","themes":[])"), ""},
      {doc(R"("version":1,"themes":[{"id":"x","name":"N","roles":{}}])"), ""},
      {doc(R"("version":1,"themes":[{"id":"6F9619FF-8B86-4011-B42D-00C04FC964FF","name":"N","roles":{},"font":"comic"}])"), ""},
      {doc(R"("version":1,"themes":[{"id":"6F9619FF-8B86-4011-B42D-00C04FC964FF","name":"N","roles":{"a":{"light":{"hex":16777216,"alpha":1}}}}])"),
       "Invalid theme color: hex 0x1000000, alpha 1.0"},
      {doc(R"("version":1,"themes":[{"id":"6F9619FF-8B86-4011-B42D-00C04FC964FF","name":"N","roles":{"a":{"dark":{"hex":2748,"alpha":2}}}}])"),
       "Invalid theme color: hex 0xabc, alpha 2.0"},
      {doc(R"("version":1,"themes":[{"id":"6F9619FF-8B86-4011-B42D-00C04FC964FF","name":"N","roles":{"a":{"dark":{"hex":1}}}}])"), ""},
      {"{\"version\":1,", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    try {
      (void)ThemeDocument::load(c.bytes);
      FAIL();
    } catch (const command::CommandFailure& f) {
      ADD_FAILURE() << "a shape error reported as a rule: " << f.message();
    } catch (const std::exception& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
  // Edge values that decode: white at alpha 0, and negative zero.
  EXPECT_NO_THROW(ThemeDocument::load(doc(
      R"("version":1,"themes":[{"id":"6F9619FF-8B86-4011-B42D-00C04FC964FF","name":"N","roles":{"a":{"light":{"hex":16777215,"alpha":0},"dark":{"hex":0,"alpha":-0.0}}}}])")));
}

}  // namespace
}  // namespace velinto::settings
