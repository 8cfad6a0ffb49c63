// Skill writer and replication speed.
//  - SkillWrite20Files: one canonical write creating a package of 20 files (assembly,
//    blob fsync, commit); GitAddCommit20Files: the same 20 files written into a git
//    repository, then `git add -A` and `git commit`.
//  - ApplyPage64WithAuthors: a page of 64 signed memory events applied with every author
//    checked (grant and event signature); SqliteInsert64: the same 64 rows inserted into
//    the events table in one transaction.
//  - PendingAtBudget: one peer-session pending page over messages of about 120 KiB, which
//    stops at the 3 MiB budget; ReadSameRows: the same rows read without the page logic.
#include "base/process.hpp"
#include "base/time.hpp"
#include "engine/store/device_key.hpp"
#include "base/uuid.hpp"
#include "engine/records/codec.hpp"
#include "engine/records/member_forms.hpp"
#include "engine/skills/event_authority.hpp"
#include "engine/skills/memory_author_verifier.hpp"
#include "engine/skills/skill_writer.hpp"
#include "engine/store/memory_apply.hpp"
#include "engine/store/peer_session.hpp"
#include "engine/store/replication.hpp"

#include <benchmark/benchmark.h>

#include <fstream>

namespace {

using namespace brisel;
using records::Value;

std::filesystem::path scratch(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("velinto-skills-bench-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

const std::string kUser = "usr_00000000-0000-4000-8000-0000000000b1";

std::vector<std::pair<std::string, std::string>> package(int version) {
  std::vector<std::pair<std::string, std::string>> files;
  const std::string name = "bench-" + std::to_string(version);
  files.emplace_back("SKILL.md", "---\nname: " + name + "\ndescription: Bench package " + std::to_string(version) +
                                     "\n---\n# " + name + "\n");
  for (int i = 1; i < 20; ++i)
    files.emplace_back("docs/note-" + std::to_string(i) + ".md",
                       "version " + std::to_string(version) + " note " + std::to_string(i) + "\n" +
                           std::string(2000, static_cast<char>('a' + i)));
  return files;
}

void SkillWrite20Files(benchmark::State& state) {
  const auto dir = scratch("writer");
  auto store = store::BriselStore::open(dir / "brisel.db");
  (void)store->db().exec(
      "INSERT INTO skill_local_identity (singleton,user_id,device_id,created_at) VALUES (1,?1,'dev','t')", kUser);
  auto blobs = std::get<skills::SkillBlobStore>(skills::SkillBlobStore::open(dir));
  skills::Writer writer(store->db(), blobs, skills::WriterIdentity{{kUser, "dev", ""}, {}});
  int n = 0;
  for (auto _ : state) {
    ++n;
    records::StagedSource source;
    for (const auto& [path, text] : package(n))
      source.files.push_back({path, std::vector<uint8_t>(text.begin(), text.end()), false});
    source.source = records::source::Local{"bench"};
    source.snapshot_digest = records::Blake3Digest{skills::Digest::from_raw("s").text()};
    const records::SkillScope scope{records::scope::Personal{records::UserId{kUser}}};
    records::WriteCall call{records::mode::Create{scope, "bench-" + std::to_string(n), std::move(source)},
                            "k" + std::to_string(n), "bench"};
    auto r = writer.write(call);
    if (auto* e = std::get_if<skills::SkillError>(&r)) state.SkipWithError(e->to_json().c_str());
  }
}
BENCHMARK(SkillWrite20Files)->Unit(benchmark::kMillisecond)->Iterations(20);

void run_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  base::process::Options o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  (void)base::process::run(o);
}

void GitAddCommit20Files(benchmark::State& state) {
  const auto dir = scratch("git");
  run_git(dir, {"init", "-q"});
  run_git(dir, {"config", "user.email", "bench@example.invalid"});
  run_git(dir, {"config", "user.name", "bench"});
  int n = 0;
  for (auto _ : state) {
    ++n;
    const auto pkg = dir / ("bench-" + std::to_string(n));
    for (const auto& [path, text] : package(n)) {
      std::filesystem::create_directories((pkg / path).parent_path());
      std::ofstream(pkg / path, std::ios::binary) << text;
    }
    run_git(dir, {"add", "-A"});
    run_git(dir, {"commit", "-q", "-m", "bench"});
  }
}
BENCHMARK(GitAddCommit20Files)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- a signed page ----

std::string b64url(std::string_view s) { return records::base64url_encode(s); }

struct SignedPage {
  std::unique_ptr<skills::SharedAuthorityVerifier> verifier;
  std::vector<records::EventRecord> events;
};

SignedPage signed_page(int first_row) {
  auto issuer = std::move(*store::DeviceSigningKey::generate("P-256"));
  auto device = std::move(*store::DeviceSigningKey::generate("P-256"));
  Value key = Value::object();
  key.set("kty", "EC");
  key.set("crv", "P-256");
  key.set("x", issuer.jwk().x);
  key.set("y", issuer.jwk().y);
  key.set("kid", "k1");
  key.set("alg", "ES256");
  key.set("use", "sig");
  Value keys = Value(Value::Array{key});
  const int64_t now = base::time::now_epoch_ms() / 1000;
  Value claims = Value::object();
  claims.set("iss", "https://authority.example");
  claims.set("aud", "brisel-skills-v1");
  claims.set("purpose", "skill_access");
  claims.set("iat", now - 10);
  claims.set("nbf", now - 10);
  claims.set("exp", now + 590);
  claims.set("jti", "bench-grant");
  Value cnf = Value::object();
  cnf.set("jkt", device.thumbprint());
  claims.set("cnf", cnf);
  claims.set("sub", "0f8fad5b-d9cb-469f-a165-70867728950e");
  claims.set("scope", "team:core");
  claims.set("actions", Value(Value::Array{Value("replicate")}));
  claims.set("acl_epoch", 3);
  const std::string signing = b64url(R"({"alg":"ES256","kid":"k1","typ":"JWT"})") + "." + b64url(records::to_text(claims));
  auto sig = issuer.sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(signing.data()), signing.size()));
  const std::string grant = signing + "." + records::base64url_encode(std::string_view(
                                                reinterpret_cast<const char*>(sig->data()), sig->size()));
  SignedPage page;
  page.verifier = std::make_unique<skills::SharedAuthorityVerifier>("https://authority.example", keys);
  for (int i = 0; i < 64; ++i) {
    records::Mutation m;
    const std::string uri = "brisel://project/bench";
    const std::string text = "memory " + std::to_string(first_row + i);
    m.entity = store::entity_digest(uri, text);
    m.content = text;
    records::EventRecord e;
    e.id = first_row + i;
    e.uri = uri;
    e.action = "remember";
    e.payload = records::encode_text(m);
    e.timestamp = now * 1'000'000 + i;
    e.origin_device = "bench-peer";
    e.signature = "local-assertion";
    e.event_id = store::compute_event_id(e.uri, e.action, e.payload, e.timestamp, e.origin_device);
    const std::string input = skills::memory_event_signing_input("team:core", e.event_id);
    records::EventAuthor a;
    a.key = records::DeviceJwk{"EC", "P-256", device.jwk().x, device.jwk().y};
    a.scheme = "ES256";
    a.grant = grant;
    a.signature = *device.sign_b64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    e.author = a;
    page.events.push_back(std::move(e));
  }
  return page;
}

void ApplyPage64WithAuthors(benchmark::State& state) {
  const auto dir = scratch("apply");
  auto store = store::BriselStore::open(dir / "brisel.db");
  int row = 1;
  for (auto _ : state) {
    state.PauseTiming();
    SignedPage page = signed_page(row);
    records::MemoryBatch batch;
    batch.events = page.events;
    batch.next_cursor = page.events.back().id;
    row += 64;
    state.ResumeTiming();
    auto r = store::receive_memory_batch(*store, "peer", "team:core", batch, page.verifier.get());
    if (!r || *r != 64) state.SkipWithError("page not applied");
  }
}
BENCHMARK(ApplyPage64WithAuthors)->Unit(benchmark::kMillisecond)->Iterations(30);

void SqliteInsert64(benchmark::State& state) {
  const auto dir = scratch("sqlite");
  auto store = store::BriselStore::open(dir / "brisel.db");
  auto& db = store->db();
  int row = 1;
  for (auto _ : state) {
    state.PauseTiming();
    SignedPage page = signed_page(row);
    row += 64;
    state.ResumeTiming();
    auto tx = db.begin();
    for (const auto& e : page.events)
      (void)db.exec("INSERT INTO events(event_id,uri,action,payload,timestamp,origin_device,signature) "
                    "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                    e.event_id, e.uri, e.action, e.payload, e.timestamp, e.origin_device, e.signature);
    (void)tx->commit();
  }
}
BENCHMARK(SqliteInsert64)->Unit(benchmark::kMillisecond)->Iterations(30);

// ---- pending at its budget ----

const std::string kDeviceA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kDeviceB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

std::unique_ptr<store::BriselStore> inbox_with_large_messages() {
  const auto dir = scratch("pending");
  auto store = std::make_unique<store::BriselStore>(std::move(*store::BriselStore::open(dir / "brisel.db")));
  auto& db = store->db();
  auto probe = [](int64_t) -> base::Result<std::string> { return std::string("now"); };
  (void)store::peer_session::register_sessions(db, kDeviceB, *records::decode_text<Value>(
                                                                R"({"session_id":"sess-b","slug":"beta"})"),
                                               probe, 1);
  for (int i = 0; i < 40; ++i) {
    records::Envelope e;
    e.id = base::Uuid::v4().str();
    e.from_device_id = kDeviceA;
    e.from_session_id = "sess-a";
    e.from_slug = "alpha";
    e.target_device_id = kDeviceB;
    e.target_session_id = "sess-b";
    e.target_slug = "beta";
    e.delivery = "followUp";
    e.created_at = i;
    e.payload = Value::object();
    e.payload.set("text", std::string(120000, static_cast<char>('a' + i % 26)));
    (void)store::peer_session::receive(db, kDeviceB, kDeviceA, e, "desk");
  }
  return store;
}

void PendingAtBudget(benchmark::State& state) {
  auto store = inbox_with_large_messages();
  const Value request = *records::decode_text<Value>(R"({"session_id":"sess-b","limit":100})");
  for (auto _ : state) {
    auto page = store::peer_session::pending(store->db(), kDeviceB, request);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(PendingAtBudget)->Unit(benchmark::kMillisecond)->Iterations(30);

void ReadSameRows(benchmark::State& state) {
  auto store = inbox_with_large_messages();
  for (auto _ : state) {
    auto st = store->db().prepare("SELECT rowid, envelope, receipt FROM peer_session_inbox ORDER BY rowid LIMIT 26");
    size_t bytes = 0;
    while (*st->step()) bytes += st->column_text(1).size() + st->column_text(2).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(ReadSameRows)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
