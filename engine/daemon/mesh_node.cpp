// The daemon's mesh node: the QUIC endpoint with the node key, the handshake of both sides
// (Hello with a scoped device assertion bound to the TLS channel, AuthResult with the
// responder's), admission by the identity service, one registered stream per peer, and
// team chat over it.
#include "engine/daemon/node_start.hpp"

#include "engine/board/owner_probes.hpp"
#include "engine/daemon/peer_session_transport.hpp"

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/mesh/admission_gate.hpp"
#include "engine/mesh/framing.hpp"
#include "engine/mesh/loopback_secret.hpp"
#include "engine/mesh/mesh_auth.hpp"
#include "engine/mesh/node_key.hpp"
#include "engine/mesh/node_ticket.hpp"
#include "engine/mesh/quic/quic.hpp"
#include "engine/records/value.hpp"
#include "engine/skills/authority_client.hpp"
#include "engine/skills/enrolled_authority.hpp"
#include "engine/store/peer_session.hpp"
#include "engine/store/store.hpp"

#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace brisel::daemon {

namespace asio = boost::asio;
using records::MeshPacket;

namespace {

constexpr std::string_view kMeshAlpn = "/brisel/mesh/1";
constexpr std::string_view kSkillsAlpn = "/brisel/skills/1";
constexpr std::string_view kHelloVersion = "0.2.0";
constexpr auto kHandshakeDeadline = std::chrono::seconds(10);
constexpr auto kDialDeadline = std::chrono::seconds(30);
constexpr auto kSweepPeriod = std::chrono::seconds(5);
// Messages in custody are offered again on this tick, backing off while the peer does not
// take them.
constexpr auto kCustodyTick = std::chrono::seconds(3);
constexpr auto kCustodyBackoffCeiling = std::chrono::seconds(60);
constexpr double kAdmissionLifetime = 60.0;
// How long a "list" waits for the directories of live peers, all together.
constexpr auto kDirectoryDeadline = std::chrono::seconds(5);

void log_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

records::DeviceAssertion to_record(const store::DeviceAssertion& a) {
  return records::DeviceAssertion{a.surface, records::DeviceJwk{a.jwk.kty, a.jwk.crv, a.jwk.x, a.jwk.y},
                                  a.timestamp, a.nonce, a.capabilities, a.signature};
}
store::DeviceAssertion from_record(const records::DeviceAssertion& a) {
  store::DeviceAssertion s;
  s.surface = a.surface;
  s.jwk = store::DeviceJwk{a.jwk.kty, a.jwk.crv, a.jwk.x, a.jwk.y};
  s.timestamp = a.timestamp;
  s.nonce = a.nonce;
  s.capabilities = a.capabilities;
  s.signature = a.signature;
  return s;
}

std::optional<mesh::ChannelBinding> channel_binding(const mesh::quic::Connection& c) {
  auto bytes = c.export_keying_material(mesh::kChannelBindingLabel, c.alpn(), 32);
  if (!bytes || bytes->size() != 32) {
    log_line("[brisel-mesh] cannot read the TLS exporter of the connection to " + c.peer_node_id() + ": " +
             (bytes ? std::string("short output") : bytes.error().message));
    return std::nullopt;
  }
  mesh::ChannelBinding b{};
  std::copy(bytes->begin(), bytes->end(), b.begin());
  return b;
}

std::string host_of(const std::string& address) {
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

// Asks the identity service about one device: POST {authority}/agent/mesh/authorize with
// {"peer_jkts":[...],"schema_version":4}; a service that answers 400 to schema 4 is asked
// with schema 3, and schema 4 is not tried again for 600 seconds.
class AuthorityCaller {
 public:
  AuthorityCaller(asio::io_context& io, std::string base_url, std::optional<std::string> token)
      : io_(io), base_url_(std::move(base_url)), token_(std::move(token)) {}

  void operator()(const std::string& jkt, std::function<void(base::Result<mesh::AuthorityVerdict>)> done) {
    const bool v4 = !v4_refused_until_ || std::chrono::steady_clock::now() >= *v4_refused_until_;
    std::thread([this, jkt, done, v4, url = base_url_ + "/agent/mesh/authorize", token = token_]() {
      auto client = skills::authority_http_client();
      auto ask = [&](int schema) -> base::Result<skills::AuthorityResponse> {
        if (!client) return client.error();
        skills::AuthorityRequest req;
        req.method = "POST";
        req.url = url;
        req.headers = {"Content-Type: application/json"};
        if (token) req.headers.push_back("Authorization: Bearer " + *token);
        req.body = R"({"peer_jkts":[")" + jkt + R"("],"schema_version":)" + std::to_string(schema) + "}";
        return (*client)->send(req);
      };
      bool fell_back = false;
      auto r = ask(v4 ? 4 : 3);
      if (r && r->status == 400 && v4) {
        fell_back = true;
        r = ask(3);
      }
      base::Result<mesh::AuthorityVerdict> verdict = parse(jkt, r);
      asio::post(io_, [this, done, verdict, fell_back] {
        if (fell_back) v4_refused_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        done(verdict);
      });
    }).detach();
  }

 private:
  static base::Result<mesh::AuthorityVerdict> parse(const std::string& jkt,
                                                    const base::Result<skills::AuthorityResponse>& r) {
    if (!r) return base::Error{"AUTHORITY", "mesh authority admission failed: " + r.error().message};
    if (r->status != 200)
      return base::Error{"AUTHORITY", "mesh authority admission failed: HTTP " + std::to_string(r->status)};
    auto v = records::parse_value(r->body);
    if (!v || !v->is_object() || !(*v)["peers"].is_array())
      return base::Error{"AUTHORITY", "mesh authority admission failed: malformed answer"};
    for (const auto& p : (*v)["peers"].as_array()) {
      if (!p.is_object() || !p["jkt"].is_string() || p["jkt"].as_string() != jkt) continue;
      mesh::AuthorityVerdict out;
      out.admitted = p["admitted"].is_bool() && p["admitted"].as_bool();
      out.peer.device_id = jkt;
      if (p["scopes"].is_array())
        for (const auto& s : p["scopes"].as_array())
          if (s.is_string()) out.peer.scopes.push_back(s.as_string());
      if (p["email"].is_string()) out.peer.email = p["email"].as_string();
      out.peer.same_person = p["same_person"].is_bool() && p["same_person"].as_bool();
      out.refusal = "mesh authority admission: " +
                    (p["reason"].is_string() ? p["reason"].as_string() : std::string("peer refused"));
      return out;
    }
    return mesh::AuthorityVerdict{false, {}, "mesh authority admission: peer shares no team scope of this organization"};
  }

  asio::io_context& io_;
  std::string base_url_;
  std::optional<std::string> token_;
  std::optional<std::chrono::steady_clock::time_point> v4_refused_until_;
};

struct Peer {
  std::string node_id;
  std::string device_id;
  std::shared_ptr<mesh::quic::Connection> conn;
  std::shared_ptr<mesh::quic::Stream> stream;
  std::chrono::steady_clock::time_point registered = std::chrono::steady_clock::now();
  std::string key_exchange;
  bool channel_bound = false;
  std::vector<std::string> capabilities;
  mesh::AdmittedPeer identity;
  mesh::FrameReader reader;
  double chat_tokens = 20.0;
  std::chrono::steady_clock::time_point chat_last = std::chrono::steady_clock::now();
  uint64_t chat_dropped = 0;
  bool rechecking = false;
  bool targeted_sessions = false;  // advertised "session_inbox.v1"
  std::shared_ptr<asio::steady_timer> custody_timer;
  std::chrono::steady_clock::duration custody_backoff = kCustodyTick;
  std::chrono::steady_clock::time_point next_retry = std::chrono::steady_clock::now();
};

class MeshNode final : public MeshPlane, public std::enable_shared_from_this<MeshNode> {
 public:
  MeshNode(asio::io_context& io, store::BriselStore& store, mesh::NodeKey key, mesh::MeshAuthenticator auth,
           std::function<void(const MeshPacket&)> on_event, AuthorityCaller authority)
      : io_(io),
        store_(store),
        key_(std::move(key)),
        auth_(std::move(auth)),
        on_event_(std::move(on_event)),
        authority_(std::move(authority)),
        gate_([] { return std::chrono::steady_clock::now(); },
              [this](const std::string& jkt, std::function<void(base::Result<mesh::AuthorityVerdict>)> done) {
                authority_(jkt, std::move(done));
              }),
        sweep_timer_(io) {}

  base::Result<void> start(const std::string& bind) {
    mesh::quic::EndpointConfig cfg;
    cfg.key = key_;
    cfg.alpns = {std::string(kMeshAlpn), std::string(kSkillsAlpn)};
    const auto colon = bind.rfind(':');
    cfg.bind_host = host_of(bind);
    cfg.bind_port = colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(bind.c_str() + colon + 1));
    auto ep = mesh::quic::Endpoint::bind(io_, cfg);
    if (!ep) return ep.error();
    endpoint_ = *ep;
    endpoint_->on_incoming([w = weak_from_this()](std::shared_ptr<mesh::quic::Connection> c) {
      if (auto self = w.lock()) self->accept(std::move(c));
    });
    sweep();
    return {};
  }

  // ---- MeshPlane ----
  std::string node_id() const override { return key_.node_id(); }
  std::optional<std::string> ticket() const override { return mesh::node_ticket(node_id(), direct_addresses()); }
  std::vector<std::string> direct_addresses() const override { return {endpoint_->local_address()}; }
  std::vector<records::ZuduPeerInfo> peers() const override {
    std::vector<records::ZuduPeerInfo> out;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, p] : peers_) {
      records::ZuduPeerInfo info;
      info.node_id = p->node_id;
      info.device_id = p->device_id;
      info.connected_secs =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - p->registered).count());
      if (!p->key_exchange.empty()) info.key_exchange = p->key_exchange;
      info.channel_bound = p->channel_bound;
      if (p->identity.email) info.person = records::Person{*p->identity.email, p->identity.same_person};
      out.push_back(std::move(info));
    }
    return out;
  }
  std::optional<records::AuthorityHealth> authority_health() const override {
    return records::AuthorityHealth{gate_.health_state(), gate_.health_error(), std::nullopt};
  }
  void dial(std::string target, std::function<void(base::Result<std::string>)> done) override;
  void forward_message(const records::TeamMessage& message) override {
    const std::string line = mesh::mesh_packet_line(MeshPacket(message));
    for (const auto& [id, p] : peers_) {
      if (p->conn->is_closed()) {
        log_line("[brisel-mesh] Remote forwarding failed for " + id + ": channel closed");
        continue;
      }
      if (!gate_.admitted_for_scope(p->device_id, message.scope)) {
        log_line("[brisel-mesh] Withheld a " + message.scope + " message from " + id +
                 ": peer not admitted for that scope");
        continue;
      }
      p->stream->write(line);
    }
  }
  std::vector<std::string> devices_with_capability(const std::string& device_id,
                                                   const std::string& capability) const override {
    std::vector<std::string> out;
    for (const auto& [id, p] : peers_)
      if (p->device_id == device_id &&
          std::find(p->capabilities.begin(), p->capabilities.end(), capability) != p->capabilities.end())
        out.push_back(id);
    return out;
  }
  bool has_device(const std::string& device_id) const override {
    for (const auto& [id, p] : peers_)
      if (p->device_id == device_id) return true;
    return false;
  }
  void list_sessions(std::optional<std::string> device_id, std::optional<std::string> query,
                     std::function<void(base::Result<records::Value>)> done) override;
  base::Result<void> flush_custody(const std::string& device_id) override {
    for (const auto& [id, p] : peers_) {
      if (p->device_id != device_id || !p->targeted_sessions) continue;
      if (auto ok = check_connection(*p); !ok) return base::Error{"PEER_OFFLINE", ok.error().message};
      if (auto pushed = push_pending_custody(p); !pushed) return base::Error{"PEER_SEND_FAILED", pushed.error().message};
    }
    return {};
  }
  void close(std::function<void()> done) override {
    sweep_timer_.cancel();
    closing_ = true;
    endpoint_->close(0, "node shutting down", std::move(done));
  }

 private:
  using Done = std::function<void(base::Result<std::string>)>;

  // The handshake of the dialing side, after the QUIC connection is up.
  void client_handshake(std::shared_ptr<mesh::quic::Connection> conn, std::shared_ptr<bool> finished, Done done);
  // The handshake of the accepting side, on the dialer's first stream.
  void accept(std::shared_ptr<mesh::quic::Connection> conn);
  void serve_hello(std::shared_ptr<mesh::quic::Connection> conn, std::shared_ptr<mesh::quic::Stream> stream,
                   std::string frame, std::shared_ptr<boost::asio::steady_timer> deadline);
  void register_peer(std::shared_ptr<mesh::quic::Connection> conn, std::shared_ptr<mesh::quic::Stream> stream,
                     const mesh::VerifiedProof& proof, const mesh::AdmittedPeer& identity,
                     std::shared_ptr<mesh::FrameReader> reader);
  void on_peer_frame(const std::shared_ptr<Peer>& p, const std::string& frame);
  void on_session_frame(const std::shared_ptr<Peer>& p, const records::Frame& frame);
  // The connection is open and the peer's admission is current.
  base::Result<void> check_connection(const Peer& p) const;
  // Queues the peer's pending deliveries and receipts; answers how many frames.
  base::Result<size_t> push_pending_custody(const std::shared_ptr<Peer>& p);
  void send_session_frame(const std::shared_ptr<Peer>& p, const records::Frame& frame);
  void custody_tick(const std::shared_ptr<Peer>& p);
  struct ListRun;
  void finish_list(const std::shared_ptr<ListRun>& run);
  void drop_peer(const std::shared_ptr<Peer>& p) {
    auto it = peers_.find(p->node_id);
    if (it != peers_.end() && it->second == p) peers_.erase(it);
  }
  void sweep();

  asio::io_context& io_;
  store::BriselStore& store_;
  mesh::NodeKey key_;
  mesh::MeshAuthenticator auth_;
  std::function<void(const MeshPacket&)> on_event_;
  AuthorityCaller authority_;
  mesh::AdmissionGate gate_;
  asio::steady_timer sweep_timer_;
  std::shared_ptr<mesh::quic::Endpoint> endpoint_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  // Directory requests of running "list" operations, by request id: the peer asked and
  // what to do with its answer (or with the text of why none came).
  struct PendingDirectory {
    std::string node_id;
    std::function<void(const records::frame::DirectoryResult*, const std::string& failure)> answer;
  };
  std::map<std::string, PendingDirectory> pending_directories_;
  bool closing_ = false;
};

void MeshNode::dial(std::string target, Done done) {
  auto parsed = mesh::parse_mesh_endpoint_target(target);
  if (!parsed) return done(parsed.error());
  if (parsed->node_id == node_id())
    return done(base::Error{"SELF", "Refusing ordinary mesh self-connection to " + target});
  if (parsed->addresses.empty())
    return done(base::Error{"DIAL", "Failed to connect to peer " + target +
                                        ": the ticket names no direct address (no discovery service is used)"});
  const std::string address = parsed->addresses.front();
  const auto colon = address.rfind(':');
  const uint16_t port = static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1));
  auto finished = std::make_shared<bool>(false);
  auto deadline = std::make_shared<asio::steady_timer>(io_, kDialDeadline);
  Done once = [finished, deadline, done](base::Result<std::string> r) {
    if (*finished) return;
    *finished = true;
    deadline->cancel();
    done(std::move(r));
  };
  deadline->async_wait([once, target](const boost::system::error_code& ec) {
    if (!ec) once(base::Error{"DIAL", "peer " + target + " connect/authentication deadline: deadline has elapsed"});
  });
  endpoint_->connect(host_of(address), port, parsed->node_id, std::string(kMeshAlpn),
                     [self = shared_from_this(), target, finished, once](
                         base::Result<std::shared_ptr<mesh::quic::Connection>> c) {
                       if (!c) return once(base::Error{"DIAL", "Failed to connect to peer " + target + ": " +
                                                                   c.error().message});
                       self->client_handshake(*c, finished, once);
                     });
}

void MeshNode::client_handshake(std::shared_ptr<mesh::quic::Connection> conn, std::shared_ptr<bool> finished,
                                Done done) {
  auto deny = [conn, done](std::string text) {
    conn->close(1, "mesh admission denied");
    done(base::Error{"HANDSHAKE", std::move(text)});
  };
  auto stream = conn->open_stream();
  if (!stream) return done(base::Error{"HANDSHAKE", "Failed to open bidirectional stream: " + stream.error().message});
  const auto binding = channel_binding(*conn);
  auto assertion = auth_.create_scoped_assertion(node_id(), conn->peer_node_id(), mesh::kMeshPurpose, binding);
  if (!assertion) return deny("Cannot create Quenchet device assertion: " + assertion.error().message);
  records::packet::Hello hello;
  hello.device_id = auth_.device_id();
  hello.version = std::string(kHelloVersion);
  hello.assertion = to_record(*assertion);
  (*stream)->write(mesh::mesh_packet_line(MeshPacket(hello)));
  auto reader = std::make_shared<mesh::FrameReader>();
  auto answered = std::make_shared<bool>(false);
  std::shared_ptr<mesh::quic::Stream> s = *stream;
  conn->on_closed([answered, finished, done](const mesh::quic::CloseInfo& info) {
    if (*answered || *finished) return;
    *answered = true;
    done(base::Error{"HANDSHAKE", info.by_application ? "Peer authentication rejected: " + info.reason
                                                      : "Stream closed by peer before AuthResult"});
  });
  s->on_data([self = shared_from_this(), conn, s, reader, answered, binding, deny, done](std::string_view bytes,
                                                                                      bool fin) {
    if (*answered) {
      return;  // the registered peer's reader takes over below
    }
    reader->feed(bytes);
    auto r = reader->next();
    if (r.kind == mesh::FrameResult::Kind::need_more) {
      if (fin) {
        *answered = true;
        deny("Stream closed by peer before AuthResult");
      }
      return;
    }
    *answered = true;
    if (r.kind == mesh::FrameResult::Kind::error) return deny(r.error->text());
    auto packet = mesh::decode_mesh_frame(r.frame);
    if (!packet) return deny("Invalid handshake response: " + packet.error().message);
    auto* auth = std::get_if<records::packet::AuthResult>(&*packet);
    if (auth == nullptr) return deny("Unexpected response to Hello: " + records::encode_text(*packet));
    if (!auth->authenticated) return deny("Peer authentication rejected: " + auth->error.value_or(""));
    if (!auth->assertion)
      return deny("Responder returned an unsigned AuthResult; mutual authentication requires a signed assertion");
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    auto proof = self->auth_.verify(from_record(*auth->assertion), conn->peer_node_id(), self->node_id(),
                                    mesh::kMeshPurpose, binding, now);
    if (!proof) return deny("Responder authentication failed: " + proof.error().message);
    self->gate_.admit(proof->thumbprint, host_of(conn->remote_address()),
                      [self, conn, s, reader, proof = *proof, deny, done](base::Result<mesh::AdmittedPeer> admitted) {
                        if (!admitted) return deny("Responder authentication failed: " + admitted.error().message);
                        self->register_peer(conn, s, proof, *admitted, reader);
                        done(conn->peer_node_id());
                      });
  });
}

void MeshNode::accept(std::shared_ptr<mesh::quic::Connection> conn) {
  if (conn->alpn() == kSkillsAlpn) {
    // Skill and memory exchange are served by their own transport, not built here.
    conn->close(1, "mesh stream rejected");
    return;
  }
  auto deadline = std::make_shared<asio::steady_timer>(io_, kHandshakeDeadline);
  deadline->async_wait([conn](const boost::system::error_code& ec) {
    if (!ec) conn->close(1, "mesh admission denied");
  });
  auto started = std::make_shared<bool>(false);
  conn->on_stream([self = shared_from_this(), conn, deadline, started](std::shared_ptr<mesh::quic::Stream> s) {
    if (*started) return;  // one stream per peer; later ones are ignored
    *started = true;
    auto reader = std::make_shared<mesh::FrameReader>();
    auto done = std::make_shared<bool>(false);
    s->on_data([self, conn, s, reader, done, deadline](std::string_view bytes, bool) {
      if (*done) return;
      reader->feed(bytes);
      auto r = reader->next();
      if (r.kind == mesh::FrameResult::Kind::need_more) return;
      *done = true;
      if (r.kind == mesh::FrameResult::Kind::error) {
        conn->close(1, "mesh admission denied");
        return;
      }
      // The deadline keeps running through admission: a stalled authority ends the
      // handshake here instead of holding the dialer until its own deadline.
      self->serve_hello(conn, s, std::move(r.frame), deadline);
    });
  });
}

void MeshNode::serve_hello(std::shared_ptr<mesh::quic::Connection> conn, std::shared_ptr<mesh::quic::Stream> stream,
                           std::string frame, std::shared_ptr<boost::asio::steady_timer> deadline) {
  auto refuse = [conn, stream, deadline](const std::string& text) {
    deadline->cancel();
    if (conn->is_closed()) return;
    stream->write(mesh::mesh_packet_line(mesh::mesh_text_frame(text)));
    // Give the refusal a moment to leave before the close frame.
    conn->close(1, "mesh admission denied");
  };
  auto packet = mesh::decode_mesh_frame(frame);
  auto* hello = packet ? std::get_if<records::packet::Hello>(&*packet) : nullptr;
  if (hello == nullptr) return refuse("mesh stream must begin with Hello");
  if (!hello->assertion) return refuse("mesh peer must present a signed device assertion");
  const auto binding = channel_binding(*conn);
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  auto proof = auth_.verify(from_record(*hello->assertion), conn->peer_node_id(), node_id(), mesh::kMeshPurpose,
                            binding, now);
  if (!proof) return refuse(proof.error().message);
  gate_.admit(proof->thumbprint, host_of(conn->remote_address()),
              [self = shared_from_this(), conn, stream, proof = *proof, binding, refuse, deadline](
                  base::Result<mesh::AdmittedPeer> admitted) {
                if (!admitted) return refuse(admitted.error().message);
                if (conn->is_closed()) return;  // the handshake deadline passed meanwhile
                deadline->cancel();
                auto mine = self->auth_.create_scoped_assertion(self->node_id(), conn->peer_node_id(),
                                                                mesh::kMeshPurpose, binding);
                if (!mine) return refuse("Cannot create Quenchet device assertion: " + mine.error().message);
                records::packet::AuthResult ok;
                ok.authenticated = true;
                ok.device_id = self->auth_.device_id();
                ok.assertion = to_record(*mine);
                stream->write(mesh::mesh_packet_line(MeshPacket(ok)));
                self->register_peer(conn, stream, proof, *admitted, std::make_shared<mesh::FrameReader>());
              });
}

void MeshNode::register_peer(std::shared_ptr<mesh::quic::Connection> conn, std::shared_ptr<mesh::quic::Stream> stream,
                             const mesh::VerifiedProof& proof, const mesh::AdmittedPeer& identity,
                             std::shared_ptr<mesh::FrameReader> reader) {
  auto p = std::make_shared<Peer>();
  p->reader = std::move(*reader);  // bytes that followed the handshake frame
  p->node_id = conn->peer_node_id();
  p->device_id = proof.thumbprint;
  p->conn = conn;
  p->stream = stream;
  p->key_exchange = conn->key_exchange();
  p->channel_bound = proof.channel_bound;
  p->capabilities = proof.capabilities;
  p->identity = identity;
  p->targeted_sessions = std::find(p->capabilities.begin(), p->capabilities.end(),
                                   std::string(mesh::kSessionInboxCapability)) != p->capabilities.end();
  if (auto it = peers_.find(p->node_id); it != peers_.end() && it->second->conn != conn)
    it->second->conn->close(1, "mesh admission ended");
  peers_[p->node_id] = p;
  std::weak_ptr<MeshNode> w = weak_from_this();
  stream->on_data([w, p](std::string_view bytes, bool fin) {
    auto self = w.lock();
    if (!self) return;
    p->reader.feed(bytes);
    while (true) {
      auto r = p->reader.next();
      if (r.kind == mesh::FrameResult::Kind::need_more) break;
      if (r.kind == mesh::FrameResult::Kind::error) {
        log_line("[brisel-mesh] Dropping peer " + p->node_id + ": " + r.error->text());
        p->conn->close(1, "mesh admission ended");
        return;
      }
      self->on_peer_frame(p, r.frame);
    }
    if (fin) {
      if (auto e = p->reader.finish()) log_line("[brisel-mesh] Dropping peer " + p->node_id + ": " + e->text());
      p->conn->close(1, "mesh admission ended");
    }
  });
  conn->on_closed([w, p](const mesh::quic::CloseInfo& info) {
    auto self = w.lock();
    if (!self) return;
    if (!self->closing_)
      log_line("[brisel-mesh] Peer " + p->node_id + " closed: " + (info.idle ? std::string("idle timeout")
                                                                             : std::to_string(info.code) + " " +
                                                                                   info.reason));
    if (p->custody_timer) p->custody_timer->cancel();
    // A "list" waiting for this peer's directory hears that none will come.
    for (auto it = self->pending_directories_.begin(); it != self->pending_directories_.end();) {
      if (it->second.node_id != p->node_id) {
        ++it;
        continue;
      }
      auto answer = std::move(it->second.answer);
      it = self->pending_directories_.erase(it);
      answer(nullptr, "channel closed");
    }
    self->drop_peer(p);
  });
  on_event_(MeshPacket(records::packet::PeerConnected{p->node_id}));
  // The first custody tick runs at once: whatever waited for this peer goes out now.
  p->custody_timer = std::make_shared<asio::steady_timer>(io_);
  custody_tick(p);
}

base::Result<void> MeshNode::check_connection(const Peer& p) const {
  if (p.conn->is_closed()) return base::Error{"PEER_OFFLINE", "mesh connection is closed: connection closed"};
  const auto age = gate_.admitted_age(p.device_id);
  if (!age) return base::Error{"PEER_OFFLINE", "mesh admission ended"};
  if (*age >= kAdmissionLifetime) return base::Error{"PEER_OFFLINE", "mesh authority admission expired"};
  return {};
}

void MeshNode::send_session_frame(const std::shared_ptr<Peer>& p, const records::Frame& frame) {
  if (!p->targeted_sessions) {
    log_line("[brisel-session] Peer lacks targeted session support: " + p->node_id);
    return;
  }
  if (auto ok = check_connection(*p); !ok) {
    if (!p->conn->is_closed())
      log_line("[brisel-mesh] Outgoing chat admission failed for " + p->node_id + ": " + ok.error().message);
    return;
  }
  p->stream->write(mesh::mesh_packet_line(MeshPacket(frame)));
}

base::Result<size_t> MeshNode::push_pending_custody(const std::shared_ptr<Peer>& p) {
  auto frames = pending_custody_frames(store_.db(), auth_.device_id(), p->device_id);
  if (auto* failure = std::get_if<std::string>(&frames)) return base::Error{"STORE", *failure};
  if (p->conn->is_closed()) return base::Error{"CLOSED", "channel closed"};
  const auto& list = std::get<std::vector<records::Frame>>(frames);
  for (const auto& f : list) send_session_frame(p, f);
  return list.size();
}

// Offers pending custody to the peer: at once when the stream starts, then on every tick
// while nothing is pending, and with a doubling back-off (up to a minute) while the peer
// leaves what it was offered unacknowledged.
void MeshNode::custody_tick(const std::shared_ptr<Peer>& p) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= p->next_retry) {
    if (auto ok = check_connection(*p); !ok) {
      if (!p->conn->is_closed()) {
        log_line("[brisel-session] Retry admission ended: " + ok.error().message);
        p->conn->close(1, "mesh admission ended");
      }
      return;
    }
    auto pushed = push_pending_custody(p);
    if (!pushed) {
      log_line("[brisel-session] Pending custody retained: " + pushed.error().message);
    } else if (*pushed > 0) {
      p->custody_backoff = std::min<std::chrono::steady_clock::duration>(p->custody_backoff * 2, kCustodyBackoffCeiling);
      p->next_retry = now + p->custody_backoff;
    } else {
      p->custody_backoff = kCustodyTick;
    }
  }
  p->custody_timer->expires_after(kCustodyTick);
  p->custody_timer->async_wait([w = weak_from_this(), p](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = w.lock();
    if (self && !p->conn->is_closed()) self->custody_tick(p);
  });
}

void MeshNode::on_session_frame(const std::shared_ptr<Peer>& p, const records::Frame& frame) {
  if (!p->targeted_sessions || !gate_.admitted_for_scope(p->device_id, "kestrum")) {
    log_line("[brisel-session] Packet from unnegotiated peer " + p->node_id);
    return;
  }
  if (auto ok = check_connection(*p); !ok) {
    if (!p->conn->is_closed()) log_line("[brisel-session] Incoming admission failed: " + ok.error().message);
    return;
  }
  PeerFrameContext ctx{store_.db(), auth_.device_id(), p->device_id, {}, {}, {}, {}, {}, {}, {}};
  if (p->identity.email) ctx.person = PeerPerson{*p->identity.email, p->identity.same_person};
  ctx.process_start = board::read_recorded_process_start_time;
  ctx.inbox_changed = [this](const std::string& session_id) {
    on_event_(MeshPacket(records::packet::SessionInboxChanged{session_id}));
  };
  ctx.log = log_line;
  ctx.directory_answered = [this](const records::frame::DirectoryResult& result) {
    auto it = pending_directories_.find(result.id);
    if (it == pending_directories_.end()) return false;
    auto answer = std::move(it->second.answer);
    pending_directories_.erase(it);
    answer(&result, {});
    return true;
  };
  auto outcome = handle_peer_frame(ctx, frame);
  if (outcome.failure) log_line("[brisel-session] Rejected peer packet from " + p->node_id + ": " + *outcome.failure);
  if (outcome.reply) send_session_frame(p, *outcome.reply);
}

void MeshNode::on_peer_frame(const std::shared_ptr<Peer>& p, const std::string& frame) {
  if (frame.empty()) return;
  auto packet = mesh::decode_mesh_frame(frame);
  if (!packet) return;
  if (auto* session_frame = std::get_if<records::Frame>(&*packet)) return on_session_frame(p, *session_frame);
  auto* msg = std::get_if<records::TeamMessage>(&*packet);
  if (msg == nullptr) return;  // other packets after the handshake are ignored
  records::TeamMessage m = *msg;
  if (m.scope.empty()) m.scope = "kestrum";
  if (!gate_.admitted_for_scope(p->device_id, m.scope)) {
    log_line("[brisel-mesh] Dropped a " + m.scope + " message from " + p->node_id +
             ": peer not admitted for that scope");
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  p->chat_tokens = std::min(20.0, p->chat_tokens + 2.0 * std::chrono::duration<double>(now - p->chat_last).count());
  p->chat_last = now;
  if (p->chat_tokens < 1.0) {
    ++p->chat_dropped;
    if (p->chat_dropped == 1 || p->chat_dropped % 100 == 0)
      log_line("[brisel-mesh] Dropped chat from " + p->node_id + ": over its rate (" +
               std::to_string(p->chat_dropped) + " dropped)");
    return;
  }
  p->chat_tokens -= 1.0;
  auto stored = store_.send_team_message(m.scope, m.channel, m.sender, m.content, p->node_id);
  if (!stored) {
    const std::string& t = stored.error().message;
    if (t.rfind("Team channel names", 0) == 0 || t.rfind("Team message is", 0) == 0 || t.rfind("Invalid team scope", 0) == 0)
      log_line("[brisel-mesh] Dropped chat from " + p->node_id + ": " + t);
    else
      log_line("[brisel-mesh] Incoming chat persistence failed from " + p->node_id + ": " + t);
    return;
  }
  on_event_(MeshPacket(m));
}

// One "list" operation: the cached directories first, then one entry per live peer, each
// waiting for that peer's directory until the common deadline.
struct MeshNode::ListRun {
  std::optional<std::string> query;
  records::Value::Array sessions;
  records::Value::Array peers;      // cached entries, then live ones
  std::vector<records::Value> live;  // live entries in snapshot order
  std::vector<bool> asked;           // per live entry: its directory is still awaited
  std::vector<std::string> request_ids;
  size_t waiting = 0;
  std::shared_ptr<asio::steady_timer> deadline;
  std::function<void(base::Result<records::Value>)> done;
  bool finished = false;
};

void MeshNode::list_sessions(std::optional<std::string> device_id, std::optional<std::string> query,
                             std::function<void(base::Result<records::Value>)> done) {
  namespace ps = store::peer_session;
  using records::Value;
  std::vector<std::shared_ptr<Peer>> snapshot;
  for (const auto& [id, p] : peers_)
    if (!device_id || p->device_id == *device_id) snapshot.push_back(p);
  auto cached = ps::cached_directory(store_.db(), device_id, query);
  if (auto* e = std::get_if<ps::Error>(&cached)) return done(base::Error{e->code, e->message});
  const Value& cache = std::get<Value>(cached);
  if (device_id && snapshot.empty() && cache["peers"].as_array().empty())
    return done(base::Error{"PEER_UNRESOLVED", "offline device has no authenticated directory snapshot"});
  if (device_id)
    for (const auto& p : snapshot)
      if (!p->targeted_sessions)
        return done(base::Error{"PEER_UNSUPPORTED", "peer lacks " + std::string(mesh::kSessionInboxCapability)});

  auto run = std::make_shared<ListRun>();
  run->query = std::move(query);
  run->sessions = cache["sessions"].as_array();
  run->peers = cache["peers"].as_array();
  run->done = std::move(done);
  run->deadline = std::make_shared<asio::steady_timer>(io_, kDirectoryDeadline);
  const int64_t now_ms = base::time::now_epoch_ms();
  for (const auto& p : snapshot) {
    Value entry = Value::object();
    entry.set("device_id", p->device_id);
    entry.set("node_id", p->node_id);
    entry.set("user_name", nullptr);
    entry.set("device_name", nullptr);
    entry.set("supported", p->targeted_sessions);
    entry.set("error", nullptr);
    entry.set("online", true);
    entry.set("source", "live");
    entry.set("observed_at", now_ms);
    entry.set("error_code", nullptr);
    const size_t index = run->live.size();
    run->live.push_back(std::move(entry));
    run->asked.push_back(false);
    if (!p->targeted_sessions) {
      run->live[index].set("error", "PEER_UNSUPPORTED");
      continue;
    }
    if (auto ok = check_connection(*p); !ok) {
      run->live[index].set("error", ok.error().message);
      continue;
    }
    const std::string request_id = base::Uuid::v4().str();
    ++run->waiting;
    run->asked[index] = true;
    run->request_ids.push_back(request_id);
    pending_directories_[request_id] = PendingDirectory{
        p->node_id, [w = weak_from_this(), run, index, device = p->device_id](
                        const records::frame::DirectoryResult* result, const std::string& failure) {
          auto self = w.lock();
          if (!self || run->finished) return;
          Value& entry = run->live[index];
          run->asked[index] = false;
          if (result == nullptr) {
            entry.set("error", failure);
          } else if (result->error) {
            const auto reason = ps::reason_from_wire(*result->error);
            entry.set("error", reason.message);
            entry.set("error_code", reason.code);
          } else {
            const auto sessions = ps::sanitize_directory(result->sessions);
            if (auto e = ps::store_directory(self->store_.db(), device, entry, sessions,
                                             entry["observed_at"].as_u64()))
              log_line("[brisel-session] directory snapshot not kept: " + e->code + ": " + e->message);
            for (const auto& session : sessions) {
              Value object = records::encode_value(session);
              for (const char* key : {"device_id", "node_id", "user_name", "device_name", "source", "observed_at"})
                object.set(key, entry[key]);
              if (ps::directory_matches(object, run->query)) run->sessions.push_back(std::move(object));
            }
          }
          if (--run->waiting == 0) self->finish_list(run);
        }};
    send_session_frame(p, records::Frame(records::frame::Directory{request_id}));
  }
  if (run->waiting == 0) return finish_list(run);
  run->deadline->async_wait([w = weak_from_this(), run](const boost::system::error_code& ec) {
    auto self = w.lock();
    if (ec || !self || run->finished) return;
    for (size_t i = 0; i < run->live.size(); ++i)
      if (run->asked[i]) run->live[i].set("error", "deadline has elapsed");
    self->finish_list(run);
  });
}

void MeshNode::finish_list(const std::shared_ptr<ListRun>& run) {
  using records::Value;
  run->finished = true;
  run->deadline->cancel();
  for (const auto& id : run->request_ids) pending_directories_.erase(id);
  for (auto& entry : run->live) run->peers.push_back(std::move(entry));
  auto text = [](const Value& v, std::string_view key) {
    const Value* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string();
  };
  std::stable_sort(run->sessions.begin(), run->sessions.end(), [&](const Value& a, const Value& b) {
    return std::pair(text(a, "device_id"), text(a, "session_id")) < std::pair(text(b, "device_id"), text(b, "session_id"));
  });
  std::stable_sort(run->peers.begin(), run->peers.end(),
                   [&](const Value& a, const Value& b) { return text(a, "device_id") < text(b, "device_id"); });
  Value out = Value::object();
  out.set("peers", Value(std::move(run->peers)));
  out.set("sessions", Value(std::move(run->sessions)));
  run->done(std::move(out));
}

// Re-asks the authority about peers admitted 30 s ago or longer; a refused or lapsed
// admission (older than 60 s) closes the peer's connection.
void MeshNode::sweep() {
  for (auto& [id, p] : peers_) {
    const auto age = gate_.admitted_age(p->device_id);
    if (!age || *age >= 60.0) {
      log_line("[brisel-mesh] Admission of " + id + " ended");
      p->conn->close(1, "mesh admission ended");
      continue;
    }
    if (*age >= 30.0 && !p->rechecking) {
      p->rechecking = true;
      gate_.recheck(p->device_id, [p](base::Result<mesh::AdmittedPeer> r) {
        p->rechecking = false;
        if (!r) p->conn->close(1, "mesh admission ended");
      });
    }
  }
  sweep_timer_.expires_after(kSweepPeriod);
  sweep_timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = w.lock()) self->sweep();
  });
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::unique_ptr<MeshPlane> start_mesh_plane(const MeshStartContext& context) {
  auto key = mesh::load_node_key();
  if (!key) {
    if (key.error().code == "NO_DEVICE_KEY")
      log_line("[briseld] Quenchet device key not found; remote P2P dormant pending enrollment");
    else
      log_line("[briseld] " + key.error().message);
    return nullptr;
  }
  auto auth = mesh::MeshAuthenticator::load_device_proof();
  if (!auth) {
    log_line("[briseld] Refusing to start an unauthenticated mesh: no Quenchet device key (" + auth.error().message +
             ")");
    return nullptr;
  }
  // The identity service: BRISEL_MESH_AUTHORITY, else the enrolled issuer.
  std::optional<std::string> authority = env_text("BRISEL_MESH_AUTHORITY");
  std::optional<std::string> token;
  auto enrolled = skills::load_enrolled_authority(skills::resolve_quenchet_dir());
  if (auto* e = std::get_if<skills::EnrolledAuthority>(&enrolled)) {
    if (!authority) authority = e->issuer;
    token = e->session_token;
  }
  if (!authority) {
    log_line("[briseld] Refusing to start an unauthenticated mesh: no identity service to admit peers (enroll the "
             "device or set BRISEL_MESH_AUTHORITY)");
    return nullptr;
  }
  // The node listens on loopback unless an address is configured.
  const std::string bind = env_text("BRISEL_MESH_BIND").value_or("127.0.0.1:0");
  auto node = std::make_shared<MeshNode>(*context.io, *context.store, *key, std::move(*auth), context.on_event,
                                         AuthorityCaller(*context.io, *authority, token));
  if (auto r = node->start(bind); !r) {
    log_line("[briseld] The mesh endpoint could not be bound: " + r.error().message);
    return nullptr;
  }
  if (context.options->peer) {
    node->dial(*context.options->peer, [target = *context.options->peer](base::Result<std::string> r) {
      if (!r) log_line("[briseld] peer " + target + ": " + r.error().message);
    });
  }
  // The plane holds the node through a thin owner so the node can keep weak references.
  class Owner final : public MeshPlane {
   public:
    explicit Owner(std::shared_ptr<MeshPlane> n) : n_(std::move(n)) {}
    std::string node_id() const override { return n_->node_id(); }
    std::optional<std::string> ticket() const override { return n_->ticket(); }
    std::vector<std::string> direct_addresses() const override { return n_->direct_addresses(); }
    std::vector<records::ZuduPeerInfo> peers() const override { return n_->peers(); }
    std::optional<records::AuthorityHealth> authority_health() const override { return n_->authority_health(); }
    void dial(std::string t, std::function<void(base::Result<std::string>)> d) override { n_->dial(std::move(t), std::move(d)); }
    void forward_message(const records::TeamMessage& m) override { n_->forward_message(m); }
    std::vector<std::string> devices_with_capability(const std::string& d, const std::string& c) const override {
      return n_->devices_with_capability(d, c);
    }
    bool has_device(const std::string& d) const override { return n_->has_device(d); }
    base::Result<void> flush_custody(const std::string& d) override { return n_->flush_custody(d); }
    void list_sessions(std::optional<std::string> d, std::optional<std::string> q,
                       std::function<void(base::Result<records::Value>)> done) override {
      n_->list_sessions(std::move(d), std::move(q), std::move(done));
    }
    void close(std::function<void()> done) override { n_->close(std::move(done)); }

   private:
    std::shared_ptr<MeshPlane> n_;
  };
  return std::make_unique<Owner>(node);
}

}  // namespace brisel::daemon
