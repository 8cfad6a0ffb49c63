// String member forms: UUIDs in their four forms and the parser's reasons, socket
// addresses, byte strings, base64, and URLs checked against Node's WHATWG URL parser.
#include "engine/records/member_forms.hpp"

#include "engine/records/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace brisel::records {
namespace {

struct Holder {
  base::Uuid id;
  std::optional<SocketAddr> addr;
  std::optional<Url> url;
  ByteArray<"test bytes"> bytes;
};
const RecordSpec& record_spec(const Holder*) {
  static const RecordSpec spec("struct Holder", Unknown::skip,
                               {req<&Holder::id>("id"), def<&Holder::addr>("addr"), def<&Holder::url>("url"),
                                def<&Holder::bytes>("bytes")});
  return spec;
}

std::string id_result(const std::string& id_text) {
  return testing::through_value<Holder>(R"({"id":")" + id_text + R"("})");
}

TEST(MemberForms, UuidForms) {
  const std::string want = R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","addr":null,"url":null,"bytes":[]})";
  for (const char* form : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(id_result(form), want);
  }
  const struct { const char* in; const char* want; } kBad[] = {
      {"67e5504410b1426f9247bb680e5fe0c", "UUID parsing failed: invalid length: found 31"},
      {"67e55044-10b1-426f-9247", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "UUID parsing failed: invalid group length in group 4: expected 12, found 13"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "UUID parsing failed: invalid character: found `g` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cx}", "UUID parsing failed: invalid character: found `x` at 37"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(id_result(c.in), c.want);
  }
  EXPECT_EQ(testing::through_value<Holder>(R"({"id":5})"), "invalid type: integer `5`, expected a formatted UUID string");
  EXPECT_EQ(testing::through_text<Holder>(R"({"id":"x"})"), "UUID parsing failed: invalid character: found `x` at 1 at line 1 column 9");
}

TEST(MemberForms, SocketAddressesAndBytes) {
  const std::string id = R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8")";
  auto with = [&](const std::string& member) { return testing::through_text<Holder>("{" + id + "," + member + "}"); };
  const struct { const char* in; const char* want; } kAddrs[] = {
      {R"("192.0.2.1:4040")", R"("192.0.2.1:4040")"},
      {R"("[2001:db8:0:0::1]:80")", R"("[2001:db8::1]:80")"},
      {R"("192.0.2.1")", "invalid socket address syntax"},
      {R"("192.0.2.256:1")", "invalid socket address syntax"},
      {R"("[::1]")", "invalid socket address syntax"},
      {R"("host:80")", "invalid socket address syntax"},
      {"80", "invalid type: integer `80`, expected socket address"},
  };
  for (const auto& c : kAddrs) {
    SCOPED_TRACE(c.in);
    std::string got = with(std::string(R"("addr":)") + c.in);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  EXPECT_NE(with(R"("bytes":"ab")").find(R"("bytes":[97,98])"), std::string::npos);
  EXPECT_NE(with(R"("bytes":[0,255])").find(R"("bytes":[0,255])"), std::string::npos);
  EXPECT_NE(with(R"("bytes":[256])").find("invalid value: integer `256`, expected u8"), std::string::npos);
  EXPECT_NE(with(R"("bytes":true)").find("invalid type: boolean `true`, expected test bytes"), std::string::npos);

  EXPECT_EQ(base64url_encode("{\"fingerprint\":\"f\",\"offset\":20}").find_first_of("+/="), std::string::npos);
  EXPECT_EQ(*base64url_decode(base64url_encode("any bytes\x01\xff")), "any bytes\x01\xff");
  EXPECT_FALSE(base64url_decode("ab=="));
  EXPECT_FALSE(base64url_decode("a+b/"));
  EXPECT_FALSE(base64url_decode("abcde"));
  EXPECT_EQ(*base64_decode(base64_encode("xy")), "xy");
}

// Node's URL parser is the reference: each input goes through both and must agree,
// as the serialised URL or as a failure.
TEST(MemberForms, UrlsAgreeWithNode) {
  const char* kInputs[] = {
      "https://relay.example/",
      "HTTPS://Relay.Example:443/a/./b/../c?q=1 2#f g",
      "http://example.com:8080",
      "http://example.com:80/",
      "https://user:pa ss@host.example/p",
      "http://[2001:DB8:0:0:0:0:0:1]:99/",
      "http://[::ffff:192.0.2.1]/",
      "http://0x7f.1/",
      "http://192.168.0.257/",
      "http://1.2.3.4.5/",
      "http://999999999999/",
      "http://exa mple.com/",
      "http://example.com:99999/",
      "http://example.com:12ab/",
      "https:///nohost",
      "http://",
      "relative/path",
      "mailto:someone@example.com",
      "custom://host.example:5/path",
      "custom:opaque path",
      "ws://socket.example/chat",
      "http://bücher.example/",
      "file:///etc/hosts",
      "  https://trimmed.example/  ",
      "https://tab\tbed.example/",
      "https://example.com/%7Efoo/<x>",
      "http://[::1/",
      "http://%41.example/",
      "http://a..b/",
      "https://example.com/..",
  };
  std::string script =
      "const inputs = JSON.parse(process.argv[1]);"
      "for (const s of inputs) { try { console.log('ok ' + new URL(s).href); } catch (e) { console.log('fail'); } }";
  Value list = Value::array();
  for (const char* s : kInputs) list.as_array().push_back(Value(s));
  std::string json = to_text(list);
  std::string quoted = "'";
  for (char c : json) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string command = "node -e \"" + script + "\" " + quoted;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe) << "node is needed as the URL reference: install nodejs";
  std::vector<std::string> lines;
  char buf[4096];
  while (fgets(buf, sizeof buf, pipe.get())) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), std::size(kInputs)) << "node did not answer; is nodejs installed?";
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(kInputs[i]);
    auto ours = parse_url(kInputs[i]);
    if (lines[i] == "fail") {
      EXPECT_EQ(ours.index(), 1u) << std::get<Url>(ours).href;
    } else {
      ASSERT_EQ(ours.index(), 0u) << std::get<std::string>(ours);
      EXPECT_EQ("ok " + std::get<Url>(ours).href, lines[i]);
    }
  }
  EXPECT_EQ(std::get<std::string>(parse_url("relative/path")), "relative URL without a base");
  EXPECT_EQ(std::get<std::string>(parse_url("http://example.com:99999/")), "invalid port number");
  EXPECT_EQ(std::get<std::string>(parse_url("http://192.168.0.257/")), "invalid IPv4 address");
  EXPECT_EQ(std::get<std::string>(parse_url("http://[::1/")), "invalid IPv6 address");
  EXPECT_EQ(std::get<std::string>(parse_url("http://exa mple.com/")), "invalid domain character");
  EXPECT_EQ(std::get<std::string>(parse_url("http://")), "empty host");
  EXPECT_EQ(testing::through_text<Holder>(R"({"id":"67e5504410b1426f9247bb680e5fe0c8","url":"x"})"),
            "relative URL without a base: x at line 1 column 50");
}

}  // namespace
}  // namespace brisel::records
