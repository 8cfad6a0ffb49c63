// Random and cut-short inputs through the record decoders: every input must end in a
// record or a clean failure, never a crash, a hang or a read out of bounds (run under
// AddressSanitizer in the asan preset).
#include "engine/records/board_records.hpp"
#include "engine/records/learning_records.hpp"
#include "engine/records/memory_records.hpp"
#include "engine/records/mesh_records.hpp"
#include "engine/records/skill_records.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::records {
namespace {

template <typename... T>
void decode_all(const std::string& text) {
  (static_cast<void>(decode_text<T>(text)), ...);
  if (auto v = parse_value(text)) (static_cast<void>(decode_value<T>(*v)), ...);
}

void decode_everything(const std::string& t) {
  decode_all<MeshPacket, Frame, Envelope, Receipt, Registration, HealthAnswer, MeshPeerAddress, DeviceAssertion,
             Archive, ArchiveLineage, Header, LearningProfile, CatalogEntry, board::ClientPacket, board::Hello,
             board::Owner, board::Config, board::Collection, board::Failure, Mutation,
             std::vector<MemoryOperation>, Plan, Request, Policy, PackageRevision, RevisionSource, Event,
             CalibrationReport, Cursor>(t);
}

TEST(Fuzz, MutatedAndTruncatedRecords) {
  const std::string seeds[] = {
      R"({"type":"Hello","data":{"device_id":"d","version":"1","assertion":{"surface":"s","jwk":{"kty":"EC","crv":"P-256","x":"x","y":"y"},"timestamp":1,"nonce":"n","capabilities":["a"],"signature":"s"},"subscribe":["x"]}})",
      R"({"data":{"op":"deliver","envelope":{"id":"i","from_device_id":"f","from_session_id":"s","from_slug":"a","target_device_id":"t","target_session_id":"u","target_slug":"b","delivery":"steer","created_at":1,"payload":{"k":[1,2.5,null]}}},"type":"PeerSession"})",
      R"({"archive_id":"a1","session_id":"s1","branch_id":null,"range_start_entry_id":"e1","range_end_entry_id":"e2","content_digest":"d1","user_id":"u1","team_context":{"t":[1]},"scope_policy_revision":0,"messages":[{"id":"e1","role":"user","content":"hi \u00e9\ud83d\ude00","tool_calls":[{"call_id":"c","name":"n","arguments":"{}"}]}],"skill_reads":[{"uri":"u","revision":"r","message_id":"e1"}],"loaded_skill_reads":[],"tool_results":[{"call_id":"c","status":"failed","execution":[1,null,null,null,null,["a"],false,true]}],"captured_at":"t1"})",
      R"({"type":"board_hello","schemaVersion":1,"requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8","ownerId":"o","boardId":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","deviceId":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","sessionId":"s","managerId":"m","sourcePath":"/p","sourceDevice":"1","sourceInode":"2","processPid":7,"processStart":"t","buildId":"b","cursor":"c"})",
      R"([{"op":"replace","uri":"brisel://memory/t","id":7,"content":"c"},["remove","brisel://user/u",-3]])",
      R"({"id":")" + std::string(64, 'a') + R"(","addrs":[{"Relay":"https://relay.example:8443/x"},{"Ip":"[::1]:9"},{"Custom":[1,"ab"]}]})",
      R"({"schema_version":1,"package_id":"p","scope_kind":"team","scope_id":"t","slug":"s","parents":["blake3:)" + std::string(64, 'f') + R"("],"kind":{"content":null},"source":["publication","p","blake3:)" + std::string(64, '0') + R"("],"provenance":[null,null,null],"authored_by":["u","d"],"change_reason":"r"})",
  };
  std::mt19937 rng(7);
  for (const std::string& seed : seeds) {
    // Every other cut point, and a few hundred mutations per seed, keep this well under
    // a minute under AddressSanitizer.
    for (size_t cut = 0; cut < seed.size(); cut += 2) decode_everything(seed.substr(0, cut));
    for (int round = 0; round < 150; ++round) {
      std::string t = seed;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        size_t at = rng() % t.size();
        switch (rng() % 3) {
          case 0: t[at] = static_cast<char>(rng() % 256); break;
          case 1: t.erase(at, 1 + rng() % 8); break;
          default: t.insert(at, 1, "{}[]\",:0-e\\"[rng() % 12]); break;
        }
        if (t.empty()) t = "{";
      }
      decode_everything(t);
    }
  }
}

TEST(Fuzz, DeepAndLongInputs) {
  for (int depth : {127, 128, 5000}) {
    std::string open(static_cast<size_t>(depth), '['), close(static_cast<size_t>(depth), ']');
    decode_everything(open + close);
    decode_everything(std::string(R"({"type":"SessionRequest","data":{"id":"i","op":"o","input":)") + open + close + "}}");
    decode_everything(open);
  }
  EXPECT_EQ(decode_text<MeshPacket>(R"({"type":"SessionRequest","data":{"id":"i","op":"o","input":)" +
                                    std::string(126, '[') + std::string(126, ']') + "}}")
                .error()
                .message,
            "recursion limit exceeded at line 1 column 185");
  decode_everything(std::string(1 << 20, ' '));
  decode_everything("\"" + std::string(1 << 20, 'a'));
}

}  // namespace
}  // namespace brisel::records
