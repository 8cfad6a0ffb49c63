// The frontmatter subset against a real YAML reader: random documents made of the forms
// the subset accepts (block mappings, block lists, bare "-" items holding mappings, flow
// lists, plain and single-quoted scalars, comments and blank lines) must give the same
// tree from our parser as from python3-yaml, with every scalar compared as text.
#include "base/process.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/frontmatter.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::skills {
namespace {

using records::Value;

Value tree(const FrontmatterNode& node) {
  if (node.is_scalar()) return Value(node.scalar.null ? std::string() : node.scalar.value);
  if (node.is_sequence()) {
    Value::Array a;
    for (const auto& item : node.items) a.push_back(tree(item));
    return Value(std::move(a));
  }
  Value o = Value::object();
  for (const auto& e : node.entries) o.set(e.key, tree(e.value));
  return o;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}
  std::string document() {
    std::string out;
    mapping(out, 0, 0);
    return out;
  }

 private:
  std::string word() {
    static const char* kWords[] = {"alpha", "beta", "run", "x1", "tool-name", "a_b", "caf\xc3\xa9", "v2.0", "Read"};
    return kWords[rng_() % std::size(kWords)];
  }
  std::string scalar() {
    switch (rng_() % 4) {
      case 0: return word() + " " + word();
      case 1: return "'" + word() + " it''s'";
      default: return word();
    }
  }
  void filler(std::string& out, size_t indent) {
    if (rng_() % 6 == 0) out += "\n";
    if (rng_() % 8 == 0) out += std::string(indent, ' ') + "# note: " + word() + "\n";
  }
  void mapping(std::string& out, size_t indent, int depth) {
    std::vector<std::string> keys;
    for (int n = 1 + rng_() % 4; n > 0; --n) {
      std::string key = word() + std::to_string(keys.size());
      keys.push_back(key);
      filler(out, indent);
      out += std::string(indent, ' ') + key + ":";
      const int kind = depth >= 2 ? rng_() % 2 : rng_() % 5;
      if (kind == 0) {
        out += " " + scalar() + "\n";
      } else if (kind == 1) {
        out += " [";
        for (int i = rng_() % 3; i > 0; --i) out += word() + (i > 1 ? ", " : "");
        out += "]\n";
      } else if (kind == 2) {
        out += "\n";
        mapping(out, indent + 2, depth + 1);
      } else if (kind == 3) {
        out += "\n";
        for (int i = 1 + rng_() % 3; i > 0; --i) out += std::string(indent + 2, ' ') + "- " + scalar() + "\n";
      } else {
        out += "\n";
        for (int i = 1 + rng_() % 2; i > 0; --i) {
          out += std::string(indent + 2, ' ') + "-\n";
          mapping(out, indent + 4, depth + 1);
        }
      }
    }
  }
  std::mt19937 rng_;
};

constexpr const char* kPythonYaml = R"(
import json, sys, yaml
for doc in sys.stdin.read().split('\n---8<---\n'):
    if doc.strip() == '':
        continue
    tree = yaml.load(doc, Loader=yaml.BaseLoader)
    print(json.dumps(tree, sort_keys=True, separators=(',', ':'), ensure_ascii=False))
)";

TEST(FrontmatterYamlOracle, RandomSubsetDocumentsGiveTheSameTreeAsPythonYaml) {
  Generator gen(34104);
  std::string input, expected;
  for (int i = 0; i < 300; ++i) {
    const std::string doc = gen.document();
    auto parsed = parse_skill_frontmatter("---\n" + doc + "---\nbody\n");
    ASSERT_TRUE(std::holds_alternative<SkillFrontmatter>(parsed))
        << std::get<SkillError>(parsed).message << "\n" << doc;
    FrontmatterNode root;
    root.entries = std::get<SkillFrontmatter>(parsed).entries;
    input += doc + "\n---8<---\n";
    expected += records::to_text(tree(root)) + "\n";
  }
  base::process::Options o;
  o.argv = {"python3", "-c", kPythonYaml};
  o.stdin_mode = base::process::Stdio::pipe;
  auto r = base::process::run(o, std::chrono::seconds(60), input);
  ASSERT_TRUE(r.ok() && r->status.success()) << "python3-yaml is needed (scripts/bootstrap installs it): "
                                             << (r.ok() ? r->err : r.error().message);
  // Compare line by line so a failure names the document.
  std::istringstream want(expected), got(r->out);
  std::string a, b;
  for (int i = 0; std::getline(want, a); ++i) {
    ASSERT_TRUE(std::getline(got, b)) << i;
    EXPECT_EQ(b, a) << "document " << i;
  }
}

}  // namespace
}  // namespace brisel::skills
