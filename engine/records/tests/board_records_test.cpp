// Work board records: client packets, hello and registration, listener ownership,
// credentials, adoption manifest, source identity, failure, status and collection.
#include "engine/records/board_records.hpp"

#include "engine/records/tests/test_support.hpp"

#include <gtest/gtest.h>

namespace brisel::records::board {
namespace {

using testing::through_text;
using testing::through_value;
using testing::value_text;

constexpr const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string hello_members(const std::string& extra = "") {
  return std::string(R"("ownerId":"o","boardId":")") + kUuid + R"(","deviceId":")" + kUuid +
         R"(","sessionId":"s","managerId":"m","sourcePath":"/p","sourceDevice":"1","sourceInode":"2","processPid":7,"processStart":"t","buildId":"b","cursor":"c")" +
         extra;
}

TEST(BoardRecords, ClientPackets) {
  const std::string head = std::string(R"("schemaVersion":1,"requestId":")") + kUuid + R"(")";
  auto packet = [&](const std::string& type, const std::string& rest) {
    return through_value<ClientPacket>(R"({"type":")" + type + R"(",)" + head + rest + "}");
  };
  EXPECT_EQ(packet("board_status", ""), std::string(R"({"type":"board_status",)") + head + "}");
  EXPECT_EQ(through_value<ClientPacket>(R"({"type":"board_status","schemaVersion":1})"), "missing field `requestId`");
  EXPECT_EQ(packet("board_source", R"(,"sessionId":"s","receipt":null)"),
            std::string(R"({"type":"board_source",)") + head + R"(,"sessionId":"s","receipt":null})");
  // A present claim of any JSON value is carried through; as a JSON value its members
  // come back in key order.
  EXPECT_EQ(packet("board_apply_check", R"(,"leaseId":")" + std::string(kUuid) + R"(","commandId":")" + kUuid +
                                            R"(","claim":{"leaseEpoch":"3","ids":[1,2]})"),
            std::string(R"({"type":"board_apply_check",)") + head + R"(,"leaseId":")" + kUuid + R"(","commandId":")" +
                kUuid + R"(","claim":{"ids":[1,2],"leaseEpoch":"3"}})");
  EXPECT_EQ(packet("board_apply_check", R"(,"leaseId":")" + std::string(kUuid) + R"(","commandId":")" + kUuid + R"(")"),
            "missing field `claim`");
  EXPECT_NE(packet("board_apply_check", R"(,"leaseId":")" + std::string(kUuid) + R"(","commandId":")" + kUuid + R"(","claim":null)")
                .find(R"("claim":null)"), std::string::npos);
  EXPECT_EQ(through_value<ClientPacket>(std::string(R"({"type":"board_status","schemaVersion":256,"requestId":")") + kUuid + "\"}"),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(through_value<ClientPacket>(R"({"type":"BOARD_STATUS"})"),
            "unknown variant `BOARD_STATUS`, expected one of `board_status`, `board_admin`, `board_source`, `board_hello`, `board_register`, `board_snapshot`, `board_subscribe`, `board_result`, `board_apply_check`, `board_cursor_ack`");
  EXPECT_EQ(through_value<ClientPacket>(R"({"type":"board_status","schemaVersion":1,"requestId":"nope"})"),
            "UUID parsing failed: invalid character: found `n` at 1");
  EXPECT_EQ(through_value<ClientPacket>(R"({"type":"board_status","schemaVersion":1,"requestId":3})"),
            "invalid type: integer `3`, expected a formatted UUID string");
  EXPECT_EQ(through_value<ClientPacket>("{}"), "missing field `type`");

  // The hello's members sit beside the packet's own.
  auto hello = decode_value<ClientPacket>(*parse_value(R"({"type":"board_hello",)" + head + "," + hello_members() + "}"));
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(std::get<packet::BoardHello>(*hello).hello.cursor, "c");
  EXPECT_FALSE(std::get<packet::BoardHello>(*hello).hello.sourceIdentity);
  std::string no_cursor = hello_members();
  no_cursor = no_cursor.substr(0, no_cursor.rfind(",\"cursor\""));
  EXPECT_EQ(through_value<ClientPacket>(R"({"type":"board_hello",)" + head + "," + no_cursor + "}"), "missing field `cursor`");
  EXPECT_EQ(through_value<ClientPacket>(R"({"type":"board_hello","ownerId":"o"})"), "missing field `schemaVersion`");
  auto reg = decode_value<ClientPacket>(*parse_value(R"({"type":"board_register",)" + head +
                                                      R"(,"branchToken":")" + kUuid +
                                                      R"(","selectionGeneration":"1","workRevision":"2","zuzi":{}})"));
  ASSERT_TRUE(reg) << reg.error().message;
}

TEST(BoardRecords, HelloRegistrationZuzi) {
  std::string hello = "{" + hello_members() + "}";
  EXPECT_EQ(through_text<Hello>(hello),
            std::string(R"({"ownerId":"o","boardId":")") + kUuid + R"(","deviceId":")" + kUuid +
                R"(","sessionId":"s","managerId":"m","sourcePath":"/p","sourceDevice":"1","sourceInode":"2","processPid":7,"processStart":"t","buildId":"b","cursor":"c"})");
  EXPECT_EQ(through_text<Hello>("{" + hello_members(R"(,"sourceIdentity":null)") + "}"), through_text<Hello>(hello));
  std::string upper = "{" + hello_members(R"(,"type":"x")") + "}";
  upper.replace(upper.find(kUuid), 36, "67E55044-10B1-426F-9247-BB680E5FE0C8");
  EXPECT_EQ(through_text<Hello>(upper), through_text<Hello>(hello));
  for (const char* pid : {"-1", "4294967296", "12.5"}) {
    std::string bad = hello;
    bad.replace(bad.find("\"processPid\":7"), 14, std::string("\"processPid\":") + pid);
    EXPECT_NE(through_value<Hello>(bad).find("expected u32"), std::string::npos) << pid;
  }
  std::string inode = hello;
  inode.replace(inode.find(R"("sourceInode":"2")"), 17, R"("sourceInode":2)");
  EXPECT_EQ(through_value<Hello>(inode), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(through_value<Hello>(R"({"buildId":"b"})"), "missing field `ownerId`");
  std::string with_identity = "{" + hello_members(std::string(R"(,"sourceIdentity":{"filesystemUuid":")") + kUuid +
                                                   R"(","inode":"18446744073709551615","birthSeconds":"1","birthNanoseconds":"2","headerDigest":"h"},"sourceAnchor":["0","d"])") + "}";
  std::string written = through_text<Hello>(with_identity);
  EXPECT_NE(written.find(R"("sourceInode":"2","sourceIdentity":{"filesystemUuid":")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("sourceAnchor":{"length":"0","digest":"d"},"processPid":7)"), std::string::npos) << written;

  EXPECT_EQ(through_text<Registration>(std::string(R"({"branchToken":")") + kUuid + R"(","selectionGeneration":"01","workRevision":"2","zuzi":{},"x":1})"),
            std::string(R"({"branchToken":")") + kUuid + R"(","selectionGeneration":"01","workRevision":"2","zuzi":{"workspaceId":null,"paneId":null,"tabId":null}})");
  EXPECT_EQ(through_value<Registration>(std::string(R"({"branchToken":")") + kUuid + R"(","selectionGeneration":"1","workRevision":"2","zuzi":null})"),
            "invalid type: null, expected struct Zuzi");
  EXPECT_EQ(through_value<Registration>(std::string(R"({"branchToken":")") + kUuid + R"(","selectionGeneration":1})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(through_value<Zuzi>(R"({"slug":"x"})"), "unknown field `slug`, expected one of `workspaceId`, `paneId`, `tabId`");
  EXPECT_EQ(through_value<Zuzi>("[null,null]"), "invalid length 2, expected struct Zuzi with 3 elements");
  EXPECT_EQ(through_text<Zuzi>("[null,null,null]"), R"({"workspaceId":null,"paneId":null,"tabId":null})");
  EXPECT_EQ(through_value<SourceAnchor>(R"({"length":"","digest":"d","x":1})"), "unknown field `x`, expected `length` or `digest`");
  EXPECT_EQ(through_value<SourceIdentity>(std::string(R"([")") + kUuid + R"(","b","c","d"])"), "invalid length 4, expected struct SourceIdentity with 5 elements");
  EXPECT_EQ(value_text<SourceIdentity>(std::string(R"({"filesystemUuid":")") + kUuid + R"(","inode":"1","birthSeconds":"2","birthNanoseconds":"3","headerDigest":"h"})"),
            std::string(R"({"birthNanoseconds":"3","birthSeconds":"2","filesystemUuid":")") + kUuid + R"(","headerDigest":"h","inode":"1"})");
}

TEST(BoardRecords, OwnerCredentialsAndManifest) {
  std::string owner = std::string(R"({"schemaVersion":3,"generation":"67E5504410B1426F9247BB680E5FE0C8","pid":4294967295,"processStart":"t","uid":1000,"socketPath":"/b/board.sock","listenerLock":{"device":1,"inode":2},"phase":{"bound":null}})");
  EXPECT_EQ(through_text<Owner>(owner),
            std::string(R"({"schemaVersion":3,"generation":")") + kUuid + R"(","pid":4294967295,"processStart":"t","uid":1000,"socketPath":"/b/board.sock","listenerLock":{"device":1,"inode":2},"phase":"bound","socket":null})");
  EXPECT_EQ(through_value<Owner>(R"({"phase":"Bound"})"), "unknown variant `Bound`, expected `prepared` or `bound`");
  EXPECT_EQ(through_value<Owner>(R"({"schemaVersion":2,"pid":1,"processStart":"t"})"), "missing field `generation`");
  EXPECT_EQ(through_text<LegacyOwner>(owner), "unknown field `generation`, expected one of `schemaVersion`, `pid`, `processStart` at line 1 column 31");
  EXPECT_EQ(through_value<Owner>(R"({"host":"x"})"),
            "unknown field `host`, expected one of `schemaVersion`, `generation`, `pid`, `processStart`, `uid`, `socketPath`, `listenerLock`, `phase`, `socket`");
  EXPECT_EQ(through_value<Identity>(R"({"device":-1})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(through_value<Owner>(R"({"socketPath":5})"), "invalid type: integer `5`, expected path string");
  Owner o;
  o.socketPath.path = "/bad\xff";
  EXPECT_EQ(encode_owner_text(o).error().message, "path contains invalid UTF-8 characters");
  o.socketPath.path = "/fine/é";
  EXPECT_TRUE(encode_owner_text(o));

  const char* config = R"({"schemaVersion":1,"deviceId":"d","publicJwk":{"kty":"EC"},"privateJwk":null,"serviceOrigin":"https://b.example"})";
  auto c = decode_text<Config>(config);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_FALSE(c->enrollment);
  EXPECT_TRUE(c->privateJwk.is_null());
  EXPECT_EQ(through_value<Config>(R"({"comment":1})"),
            "unknown field `comment`, expected one of `schemaVersion`, `deviceId`, `publicJwk`, `privateJwk`, `serviceOrigin`, `enrollment`");
  EXPECT_EQ(through_value<Config>(R"({"schemaVersion":1,"deviceId":"d","publicJwk":{},"serviceOrigin":"o"})"), "missing field `privateJwk`");
  EXPECT_EQ(through_value<Enrollment>(R"({"keyVersion":1})"), "invalid type: integer `1`, expected a string");

  const char* fence = R"(["2","o","b","d","1","f","7","{}","blake3:x"])";
  EXPECT_EQ(through_value<FenceBinding>(fence), "invalid type: string \"2\", expected u8");
  EXPECT_TRUE(decode_value<FenceBinding>(*parse_value(R"([2,"o","b","d","1","f","7","{}","blake3:x"])")));
  EXPECT_EQ(through_value<FenceBinding>(R"([2,"o","b","d","1","f","7","{}"])"), "invalid length 8, expected struct FenceBinding with 9 elements");
  EXPECT_EQ(through_value<FenceBinding>(R"([2,"o","b","d","1","f","7","{}","x",1])"), "invalid length 10, expected fewer elements in array");
  EXPECT_EQ(through_value<FenceBinding>(R"({"writerEpoch":7})"), "invalid type: integer `7`, expected a string");
}

TEST(BoardRecords, FailureStatusCollection) {
  const char* six = R"({"schemaVersion":1,"type":"board_operation_error","operation":"x","code":"y","class":"z","message":"m"})";
  EXPECT_EQ(through_text<Failure>(R"({"schemaVersion":1,"type":"board_operation_error","operation":"x","code":"y","class":"z","message":"m","extra":true,"remedy":null,"details":null})"), six);
  EXPECT_EQ(through_text<Failure>(R"([1,"t","o","c","k","m","r",{"sqliteCode":5}])"),
            R"({"schemaVersion":1,"type":"t","operation":"o","code":"c","class":"k","message":"m","remedy":"r","details":{"sqliteCode":5}})");
  EXPECT_EQ(through_value<Failure>(R"([1,"t","o","c","k","m"])"), "invalid length 6, expected struct Failure with 8 elements");
  EXPECT_EQ(through_value<Failure>(R"({"schemaVersion":256})"), "invalid value: integer `256`, expected u8");

  Status status;
  status.custodyState = "adopted";
  EXPECT_EQ(to_text(encode_value(status)),
            R"({"applyReady":false,"authorizationState":"","connectionExpiresAt":null,"connectionId":null,"custodyState":"adopted","deliveryState":"","error":null,"maintenance":null,"remoteBindingState":"","transportState":""})");

  const char* collection = R"({"schemaVersion":4,"boardId":"b","deviceId":"d","batches":[[{"type":"x"},"s",null],[]],"collectionIssueCount":18446744073709551615,"watch":{"sessionRoots":[],"directories":[]}})";
  EXPECT_TRUE(decode_text<Collection>(collection));
  EXPECT_EQ(through_value<Collection>(R"({"version":1})"),
            "unknown field `version`, expected one of `schemaVersion`, `boardId`, `deviceId`, `batches`, `collectionIssueCount`, `watch`");
  EXPECT_EQ(through_value<Collection>(R"({"watch":{"files":[]}})"), "unknown field `files`, expected `sessionRoots` or `directories`");
  EXPECT_EQ(through_value<Collection>(R"({"batches":[{}]})"), "invalid type: map, expected a sequence");
  EXPECT_EQ(through_value<Collection>(R"({"collectionIssueCount":-1})"), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(through_value<Collection>(R"({"watch":null})"), "invalid type: null, expected struct Watch");
  EXPECT_EQ(through_value<Collection>(R"({"schemaVersion":3,"boardId":"b","deviceId":"d","batches":[],"collectionIssueCount":0})"), "missing field `watch`");
  EXPECT_EQ(through_value<Collection>(R"({"watch":{"sessionRoots":[],"directories":null}})"), "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace brisel::records::board
