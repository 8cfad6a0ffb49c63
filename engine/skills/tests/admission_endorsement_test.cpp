// Admission of events handed over under the scope writer's endorsement: the answer that
// carried them is signed by the writer's device, whose grant must allow writing now.
#include "engine/skills/tests/admission_fixture.hpp"

#include <functional>

namespace brisel::skills::testing {
namespace {

using Code = SkillErrorCode;

struct EndorsementOptions {
  std::vector<std::string> actions{"read", "replicate", "write"};
  std::string scope = "team:core";
  bool batch = false;
  int64_t valid_for = 60;
  std::function<void(Value& envelope)> change_envelope{};  // applied before signing
  bool tamper_after_signing = false;
};

class EndorsedAdmission : public AdmissionTest {
 public:
  void SetUp() override {
    AdmissionTest::SetUp();
    writer_ = Device::make();
  }

  Value assertion_json(const Device& device) {
    auto a = store::DeviceAssertion::create_signed_with("brisel:skills:replicate", device.key,
                                                        static_cast<uint64_t>(now_), "nonce-1", {"replicate"});
    EXPECT_TRUE(a.ok());
    Value v = Value::object();
    v.set("surface", a->surface);
    v.set("jwk", device.jwk());
    v.set("timestamp", Value(a->timestamp));
    v.set("nonce", a->nonce);
    v.set("capabilities", string_array({"replicate"}));
    v.set("signature", a->signature);
    return v;
  }

  static Value result_of(const BuiltEvent& e) {
    Value r = Value::object();
    r.set("envelope", e.event.envelope);
    r.set("revision", records::encode_value(e.event.revision));
    r.set("manifest", e.event.manifest ? records::encode_value(*e.event.manifest) : Value());
    return r;
  }

  // The writer's signed answer that carried `events`, as the transport keeps it.
  WriteEndorsement endorse(const std::vector<const BuiltEvent*>& events, const EndorsementOptions& o = {}) {
    Value env = Value::object();
    env.set("assertion", assertion_json(writer_));
    env.set("grant", grant_with_actions(o.scope, o.actions));
    env.set("schema_version", Value(1));
    env.set("issued_at", Value(now_ - 5));
    env.set("valid_until", Value(now_ + o.valid_for));
    env.set("request_digest", "blake3:" + std::string(64, 'e'));
    WriteEndorsement out;
    if (o.batch) {
      Value list = Value::array();
      Value ids = Value::array();
      for (const auto* e : events) {
        list.as_array().push_back(result_of(*e));
        ids.as_array().emplace_back(e->id);
        out.event_ids.push_back(e->id);
      }
      Value result = Value::object();
      result.set("events", list);
      env.set("result", result);
      Value sel = Value::object();
      sel.set("event_ids", ids);
      env.set("event_batch_endorsement", sel);
    } else {
      env.set("result", result_of(*events.front()));
      Value w = Value::object();
      w.set("event_id", events.front()->id);
      w.set("revision_digest", events.front()->digest);
      env.set("write_endorsement", w);
    }
    if (o.change_envelope) o.change_envelope(env);
    auto canonical = encode_canonical_skill_json(env);
    const auto& text = std::get<std::string>(canonical);
    auto sig = writer_.key.sign_b64(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(sig.ok());
    if (o.tamper_after_signing) env.set("valid_until", Value(now_ + 86400));
    out.scope = std::get<records::SkillScope>(parse_skill_scope(o.scope));
    out.signed_result = Value::object();
    out.signed_result.set("envelope", env);
    out.signed_result.set("signature", *sig);
    return out;
  }

  std::string grant_with_actions(const std::string& scope, const std::vector<std::string>& actions) {
    // Same claims as grant_token, with the actions given at run time.
    std::string token = grant_token(writer_, scope, {"read"});
    const size_t a = token.find('.'), b = token.find('.', a + 1);
    auto payload = store::base64url_decode(token.substr(a + 1, b - a - 1));
    auto claims = *records::parse_value(std::string(payload->begin(), payload->end()));
    Value list = Value::array();
    for (const auto& x : actions) list.as_array().emplace_back(x);
    claims.set("actions", list);
    return issuer_key_->sign(claims);
  }

  Device writer_ = Device::make();
};

TEST_F(EndorsedAdmission, SingleAndBatchEndorsementsAdmit) {
  auto root = build({}, author_);
  expect_report(admit(batch({&root}), {{root.id, endorse({&root})}}), 1);

  auto a = child_of(root, "# a\n");
  auto b = child_of(a, "# b\n");
  auto both = endorse({&a, &b}, EndorsementOptions{.batch = true});
  expect_report(admit(batch({&a, &b}), {{a.id, both}, {b.id, both}}), 2);
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT revision_digest FROM skill_heads"), b.digest);
}

struct EndorsementRefusal {
  const char* name;
  std::function<WriteEndorsement(EndorsedAdmission&, const BuiltEvent&, const BuiltEvent&)> endorsement;
  std::string message;
  Code code = Code::AUTHORIZATION_REQUIRED;
};
std::ostream& operator<<(std::ostream& os, const EndorsementRefusal& c) { return os << c.name; }

const EndorsementRefusal kRefusals[] = {
    {"AssertionMissing",
     [](EndorsedAdmission& t, const BuiltEvent& e, const BuiltEvent&) {
       return t.endorse({&e}, {.change_envelope = [](Value& env) { env.set("assertion", Value()); }});
     },
     "endorser assertion invalid"},
    {"AnswerChangedAfterSigning",
     [](EndorsedAdmission& t, const BuiltEvent& e, const BuiltEvent&) {
       return t.endorse({&e}, {.tamper_after_signing = true});
     },
     "endorsement signature failed"},
    {"AnswerSignedByAnotherDevice",
     // A copied assertion and grant of the writer around an answer signed by someone else.
     [](EndorsedAdmission& t, const BuiltEvent& e, const BuiltEvent&) {
       auto genuine = t.endorse({&e});
       auto forger = Device::make();
       const Value& env = genuine.signed_result["envelope"];
       auto text = std::get<std::string>(encode_canonical_skill_json(env));
       auto sig = forger.key.sign_b64(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
       genuine.signed_result.set("signature", *sig);
       return genuine;
     },
     "endorsement signature failed"},
    {"EndorserCannotReplicate",
     [](EndorsedAdmission& t, const BuiltEvent& e, const BuiltEvent&) {
       return t.endorse({&e}, {.actions = {"read", "write"}});
     },
     "endorser lacks current scoped write authority"},
    {"EndorserCannotWrite",
     [](EndorsedAdmission& t, const BuiltEvent& e, const BuiltEvent&) {
       return t.endorse({&e}, {.actions = {"read", "replicate"}});
     },
     "endorser lacks current scoped write authority"},
    {"EndorsementForAnotherScope",
     [](EndorsedAdmission& t, const BuiltEvent& e, const BuiltEvent&) {
       auto x = t.endorse({&e});
       x.scope = std::get<records::SkillScope>(parse_skill_scope("team:other"));
       return x;
     },
     "current writer adoption scope differs"},
    {"BatchWithoutTheEvent",
     [](EndorsedAdmission& t, const BuiltEvent&, const BuiltEvent& other) {
       return t.endorse({&other}, {.batch = true});
     },
     "batch must contain the exact event once"},
    {"SingleNamingAnotherRevision",
     [](EndorsedAdmission& t, const BuiltEvent& e, const BuiltEvent& other) {
       return t.endorse({&e}, {.change_envelope = [&](Value& env) {
                          Value w = env["write_endorsement"];
                          w.set("revision_digest", other.digest);
                          env.set("write_endorsement", w);
                        }});
     },
     "current writer adoption differs from exact event and revision"},
    {"ResultOfAnotherEvent",
     [](EndorsedAdmission& t, const BuiltEvent& e, const BuiltEvent& other) {
       return t.endorse(
           {&e}, {.change_envelope = [&](Value& env) { env.set("result", EndorsedAdmission::result_of(other)); }});
     },
     "current writer adoption differs from exact event and revision"},
    {"AnswerNoLongerValid",
     [](EndorsedAdmission& t, const BuiltEvent& e, const BuiltEvent&) { return t.endorse({&e}, {.valid_for = 0}); },
     "current writer adoption differs from exact event and revision"},
    {"AnswerWithoutIssueTime",
     [](EndorsedAdmission& t, const BuiltEvent& e, const BuiltEvent&) {
       return t.endorse({&e}, {.change_envelope = [](Value& env) { env.set("issued_at", "now"); }});
     },
     "issued_at must be an integer"},
};

class EndorsementRefused : public EndorsedAdmission, public ::testing::WithParamInterface<EndorsementRefusal> {};

TEST_P(EndorsementRefused, RefusesTheBatch) {
  auto root = build({}, author_);
  auto other = build(EventShape{.package_id = "pkg_" + base::Uuid::v4().str(), .slug = "lint"}, author_);
  auto r = admit(batch({&root}), {{root.id, GetParam().endorsement(*this, root, other)}});
  expect_error(r, GetParam().code, GetParam().message);
  EXPECT_EQ(skill_rows(), 0);
}

INSTANTIATE_TEST_SUITE_P(EachCheck, EndorsementRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brisel::skills::testing
