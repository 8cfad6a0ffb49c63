// The board credentials (config.json) and the device assertion signed with them. Keys are
// made by Node's crypto module, and every assertion is verified by Node's crypto as well
// (ES256, IEEE P1363 signatures over the token's signing input and the exact body).
#include "base/process.hpp"
#include "base/tests/test_support.hpp"
#include "engine/board/board_credentials.hpp"
#include "engine/board/device_assertion.hpp"
#include "engine/board/failure_record.hpp"
#include "engine/board/private_files.hpp"
#include "engine/records/codec.hpp"
#include "engine/records/member_forms.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace brisel::board {
namespace {

namespace fs = std::filesystem;
using records::Value;

std::string node(const std::string& script, const std::string& input = {}) {
  base::process::Options o{.argv = {"node", "-e", script}, .stdin_mode = base::process::Stdio::pipe};
  auto r = base::process::run(o, std::chrono::seconds(30), input);
  EXPECT_TRUE(r.ok() && r->status.success()) << (r ? r->err : r.error().message);
  return r ? r->out : std::string();
}

// {"priv": JWK, "pub": JWK} of a fresh P-256 key.
Value node_key_pair() {
  auto text = node(
      "const c=require('crypto');const k=c.generateKeyPairSync('ec',{namedCurve:'P-256'});"
      "process.stdout.write(JSON.stringify({priv:k.privateKey.export({format:'jwk'}),"
      "pub:k.publicKey.export({format:'jwk'})}))");
  return records::parse_value(text).value();
}

// "ok" when Node verifies the token's signature over its signing input and the body.
std::string node_verify(const Value& public_jwk, const std::string& token, const std::string& body) {
  Value input = Value::object();
  input.set("jwk", public_jwk);
  input.set("token", token);
  input.set("body", body);
  return node(
      "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{const i=JSON.parse(s);const c=require('crypto');"
      "const p=i.token.split('.');const msg=Buffer.concat([Buffer.from(p[0]+'.'+p[1]+'.'),Buffer.from(i.body)]);"
      "const ok=c.verify('sha256',msg,{key:i.jwk,format:'jwk',dsaEncoding:'ieee-p1363'},Buffer.from(p[2],'base64url'));"
      "process.stdout.write(ok?'ok':'bad')})",
      records::to_text(input));
}

Value decode_part(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  auto end = token.find('.', start);
  auto bytes = records::base64url_decode(token.substr(start, end - start));
  return records::parse_value(*bytes).value();
}

class BoardCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = node_key_pair();
    ASSERT_TRUE(ensure_private_directory(dir_).ok());
  }
  Value config() {
    Value pub = keys_["pub"];
    Value c = Value::object();
    c.set("schemaVersion", Value(1));
    c.set("deviceId", "7d2f3b0a-1c4e-4f5a-9b8c-0d1e2f3a4b5c");
    c.set("serviceOrigin", "https://board.example.test");
    c.set("publicJwk", pub);
    c.set("privateJwk", keys_["priv"]);
    Value e = Value::object();
    e.set("ownerId", "owner-1");
    e.set("boardId", "0a1b2c3d-0000-4000-8000-000000000001");
    e.set("canonicalUrl", Value());
    e.set("keyVersion", "1");
    e.set("authorizationExpiresAt", Value(int64_t{4102444800000}));
    e.set("readEnabled", true);
    e.set("deviceEnabled", true);
    c.set("enrollment", e);
    return c;
  }
  void write(const Value& c, mode_t mode = 0600) {
    base::testing::write_file(dir_ / "config.json", records::to_text(c));
    ASSERT_EQ(::chmod((dir_ / "config.json").c_str(), mode), 0);
  }
  base::testing::ScopedTempDir root_{"board-creds"};
  fs::path dir_ = root_ / "board";
  Value keys_;
};

TEST_F(BoardCredentialsTest, ValidRecordLoads) {
  write(config());
  auto creds = load_board_credentials(dir_);
  ASSERT_TRUE(creds.ok()) << creds.error().message;
  EXPECT_EQ(creds->config.enrollment->ownerId, "owner-1");
}

TEST_F(BoardCredentialsTest, DefectsAreRefusedWithTheirTexts) {
  const Value other = node_key_pair();
  const struct {
    const char* name;
    std::function<void(Value&)> change;
    std::string want;
  } kCases[] = {
      {"trailing slash", [](Value& c) { c.set("serviceOrigin", "https://board.example.test/"); },
       "Board credentials HTTPS origin invalid"},
      {"explicit 443", [](Value& c) { c.set("serviceOrigin", "https://board.example.test:443"); },
       "Board credentials HTTPS origin invalid"},
      {"upper-case host", [](Value& c) { c.set("serviceOrigin", "https://Board.example.test"); },
       "Board credentials HTTPS origin invalid"},
      {"plain http", [](Value& c) { c.set("serviceOrigin", "http://board.example.test"); },
       "Board credentials HTTPS origin invalid"},
      {"schema 2", [](Value& c) { c.set("schemaVersion", Value(2)); }, "Board credentials schema mismatch"},
      {"public key with d",
       [this](Value& c) {
         Value pub = keys_["pub"];
         pub.set("d", keys_["priv"]["d"]);
         c.set("publicJwk", pub);
       },
       "Public board key contains secret scalar"},
      {"another key's scalar",
       [&other](Value& c) {
         Value priv = c["privateJwk"];
         priv.set("d", other["priv"]["d"]);
         c.set("privateJwk", priv);
       },
       "Board private/public key mismatch"},
      {"no scalar",
       [](Value& c) {
         Value priv = Value::object();
         for (const auto& [k, v] : c["privateJwk"].as_object())
           if (k != "d") priv.set(k, v);
         c.set("privateJwk", priv);
       },
       "Board private JWK scalar absent"},
      {"not P-256",
       [](Value& c) {
         Value pub = c["publicJwk"];
         pub.set("crv", "P-384");
         c.set("publicJwk", pub);
       },
       "Board requires existing P256 JWK"},
      {"enrollment null", [](Value& c) { c.set("enrollment", Value()); },
       "Board enrollment absent; no replacement identity permitted"},
      {"key version 0",
       [](Value& c) {
         Value e = c["enrollment"];
         e.set("keyVersion", "0");
         c.set("enrollment", e);
       },
       "Board enrollment identity invalid"},
      {"key version 01",
       [](Value& c) {
         Value e = c["enrollment"];
         e.set("keyVersion", "01");
         c.set("enrollment", e);
       },
       "Noncanonical uint64 decimal"},
      {"key version empty",
       [](Value& c) {
         Value e = c["enrollment"];
         e.set("keyVersion", "");
         c.set("enrollment", e);
       },
       "Invalid uint64 decimal"},
      {"empty owner",
       [](Value& c) {
         Value e = c["enrollment"];
         e.set("ownerId", "");
         c.set("enrollment", e);
       },
       "Board enrollment identity invalid"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Value record = config();
    c.change(record);
    write(record);
    auto loaded = load_board_credentials(dir_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, c.want);
  }
  // A schema version that does not fit 8 bits is a decoding error, not a mismatch.
  Value wide = config();
  wide.set("schemaVersion", Value(256));
  write(wide);
  auto loaded = load_board_credentials(dir_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message, "Board credentials schema mismatch");
}

TEST_F(BoardCredentialsTest, LooseFilesAreRefused) {
  write(config(), 0644);
  EXPECT_EQ(load_board_credentials(dir_).error().message,
            "Private path owner/type/mode mismatch: " + (dir_ / "config.json").string());
  write(config());
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(load_board_credentials(dir_).error().message, "Private path owner/type/mode mismatch: " + dir_.string());
}

TEST_F(BoardCredentialsTest, TargetUrlSortsQueryPairsAndKeepsTheOrigin) {
  write(config());
  auto creds = load_board_credentials(dir_).value();
  auto url = board_target_url(creds.config, "commands?b=2&a=1&a=0");
  ASSERT_TRUE(url.ok()) << url.error().message;
  EXPECT_EQ(*url, "https://board.example.test/api/boards/0a1b2c3d-0000-4000-8000-000000000001/commands?a=1&a=0&b=2");
  EXPECT_EQ(board_target_url(creds.config, "events#frag").error().message, "Board target origin mismatch");
  EXPECT_EQ(board_target_url(creds.config, "device-status-summary").value(),
            "https://board.example.test/api/boards/0a1b2c3d-0000-4000-8000-000000000001/device-status-summary");
}

TEST_F(BoardCredentialsTest, AssertionVerifiesIndependently) {
  write(config());
  auto creds = load_board_credentials(dir_).value();
  const std::string url = board_target_url(creds.config, "publications").value();
  const std::string body = R"({"operations":[]})";
  const std::string digest = "blake3:" + std::string(64, 'a');
  const std::int64_t now = 1765965600123;
  auto token = sign_board_device_assertion(creds, "POST", url, body, digest, now);
  ASSERT_TRUE(token.ok()) << token.error().message;
  EXPECT_EQ(node_verify(keys_["pub"], *token, body), "ok");
  EXPECT_EQ(node_verify(keys_["pub"], *token, body + " "), "bad");  // the body is bound

  Value header = decode_part(*token, 0);
  EXPECT_EQ(records::to_text(header), R"({"alg":"ES256","typ":"board-device-detached+jwt"})");
  Value claims = decode_part(*token, 1);
  EXPECT_EQ(claims["aud"], Value("kestrum-work-board"));
  EXPECT_EQ(claims["htm"], Value("POST"));
  EXPECT_EQ(claims["htu"], Value(url));
  EXPECT_EQ(claims["bodyLength"], Value(body.size()));
  EXPECT_EQ(claims["bodyDigest"], Value(digest));
  EXPECT_EQ(claims["iat"], Value(int64_t{1765965600}));
  EXPECT_EQ(claims["iss"], Value("7d2f3b0a-1c4e-4f5a-9b8c-0d1e2f3a4b5c"));
  EXPECT_FALSE(claims.find("writerFence"));

  // With a writer fence both fence members are bound; a GET carries no body digest.
  creds.writer_fence = "fence-1";
  creds.writer_epoch = "7";
  auto fenced = sign_board_device_assertion(creds, "GET", url, "", std::nullopt, now);
  ASSERT_TRUE(fenced.ok());
  EXPECT_EQ(node_verify(keys_["pub"], *fenced, ""), "ok");
  Value fenced_claims = decode_part(*fenced, 1);
  EXPECT_EQ(fenced_claims["writerFence"], Value("fence-1"));
  EXPECT_EQ(fenced_claims["writerEpoch"], Value("7"));
  EXPECT_EQ(fenced_claims["bodyLength"], Value(0));
  EXPECT_FALSE(fenced_claims.find("bodyDigest"));
  EXPECT_NE(decode_part(*fenced, 1)["jti"], claims["jti"]);

  // Neither the key nor its scalar reaches the token.
  EXPECT_EQ(token->find(keys_["priv"]["d"].as_string()), std::string::npos);
}

TEST_F(BoardCredentialsTest, SigningRefusesExpiredDisabledAndBadDigests) {
  Value c = config();
  Value e = c["enrollment"];
  e.set("authorizationExpiresAt", Value(int64_t{1765965600000}));
  c.set("enrollment", e);
  write(c);
  auto creds = load_board_credentials(dir_).value();
  const std::string url = board_target_url(creds.config, "x").value();
  auto expired = sign_board_device_assertion(creds, "GET", url, "", std::nullopt, 1765965600000);
  ASSERT_FALSE(expired.ok());
  auto f = parse_cli_failure_envelope(expired.error().message);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->code, "identity_refresh_required");
  EXPECT_EQ(f->operation, "device_proof");
  EXPECT_TRUE(sign_board_device_assertion(creds, "GET", url, "", std::nullopt, 1765965599999).ok());

  creds.config.enrollment->deviceEnabled = false;
  EXPECT_FALSE(sign_board_device_assertion(creds, "GET", url, "", std::nullopt, 0).ok());
  creds.config.enrollment->deviceEnabled = true;
  for (std::string bad : {"blake3:" + std::string(64, 'A'), "blake3:" + std::string(63, 'a')}) {
    EXPECT_EQ(sign_board_device_assertion(creds, "POST", url, "{}", bad, 0).error().message,
              "Invalid supplied BLAKE3 body binding");
  }
}

}  // namespace
}  // namespace brisel::board
