#include "engine/mesh/quic/quic.hpp"

#include <boost/asio.hpp>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace brisel::mesh::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Every connection id we issue has this length, so short-header packets can be routed.
constexpr size_t kCidLength = 18;
// TLS 1.3 only, no middlebox compatibility records, and the three key exchange groups.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

void random_bytes(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

std::string tls_error(int rv) { return gnutls_strerror(rv); }

class EndpointImpl;
class ConnImpl;

class StreamImpl final : public Stream {
 public:
  StreamImpl(std::weak_ptr<ConnImpl> conn, int64_t id) : conn_(std::move(conn)), id_(id) {}
  void write(std::string_view bytes) override;
  void finish() override;
  void on_data(std::function<void(std::string_view, bool)> handler) override {
    handler_ = std::move(handler);
    if (!early_.empty() || early_fin_) {
      std::string buffered = std::move(early_);
      early_.clear();
      if (!buffered.empty()) handler_(buffered, false);
      if (early_fin_) handler_({}, true);
    }
  }
  int64_t id() const override { return id_; }

  // Received bytes (called outside ngtcp2's callbacks).
  void deliver(std::string bytes, bool fin) {
    if (!handler_) {
      early_ += bytes;
      early_fin_ = early_fin_ || fin;
      return;
    }
    if (!bytes.empty()) handler_(bytes, false);
    if (fin) handler_({}, true);
  }

  // Sending side bookkeeping: chunks cover [acked_, queued_); bytes below sent_ are with
  // ngtcp2, which keeps pointers into them until they are acknowledged.
  size_t unsent(ngtcp2_vec* vec, size_t max) {
    size_t n = 0;
    uint64_t pos = acked_;
    for (auto& c : chunks_) {
      const uint64_t end = pos + c.size();
      if (end > sent_ && n < max) {
        const uint64_t skip = sent_ > pos ? sent_ - pos : 0;
        vec[n].base = reinterpret_cast<uint8_t*>(c.data()) + skip;
        vec[n].len = static_cast<size_t>(c.size() - skip);
        ++n;
      }
      pos = end;
    }
    return n;
  }
  bool has_work() const { return !blocked_ && (sent_ < queued_ || (fin_wanted_ && !fin_sent_)); }
  void on_sent(uint64_t n, bool fin) {
    sent_ += n;
    if (fin && sent_ == queued_) fin_sent_ = true;
  }
  void on_acked(uint64_t offset, uint64_t length) {
    const uint64_t upto = offset + length;
    if (upto <= acked_) return;
    uint64_t drop = upto - acked_;
    while (!chunks_.empty() && chunks_.front().size() <= drop) {
      drop -= chunks_.front().size();
      acked_ += chunks_.front().size();
      chunks_.pop_front();
    }
    // A partly acknowledged chunk stays whole: ngtcp2 may still point into it.
  }
  bool fin_wanted() const { return fin_wanted_; }
  bool all_queued_sent() const { return sent_ == queued_; }
  bool blocked_ = false;

 private:
  std::weak_ptr<ConnImpl> conn_;
  int64_t id_;
  std::function<void(std::string_view, bool)> handler_;
  std::string early_;
  bool early_fin_ = false;
  std::deque<std::string> chunks_;
  uint64_t acked_ = 0, sent_ = 0, queued_ = 0;
  bool fin_wanted_ = false, fin_sent_ = false;
  friend class ConnImpl;
};

class ConnImpl final : public Connection, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(asio::io_context& io, std::weak_ptr<EndpointImpl> ep, bool server)
      : io_(io), ep_(std::move(ep)), server_(server), timer_(io) {}
  ~ConnImpl() override {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
  }

  base::Result<void> init_client(const udp::endpoint& local, const udp::endpoint& remote, const std::string& alpn,
                                 const std::string& expected_peer, gnutls_certificate_credentials_t cred,
                                 std::chrono::milliseconds idle);
  base::Result<void> init_server(const udp::endpoint& local, const udp::endpoint& remote, const ngtcp2_pkt_hd& hd,
                                 const std::vector<std::string>& alpns, gnutls_certificate_credentials_t cred,
                                 std::chrono::milliseconds idle);

  // ---- Connection ----
  std::string peer_node_id() const override { return peer_id_; }
  std::string alpn() const override {
    gnutls_datum_t d{};
    if (tls_ == nullptr || gnutls_alpn_get_selected_protocol(tls_, &d) != 0) return {};
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
  }
  std::string key_exchange() const override {
    const gnutls_group_t g = gnutls_group_get(tls_);
    const char* name = gnutls_group_get_name(g);
    return name != nullptr ? name : "";
  }
  base::Result<std::vector<uint8_t>> export_keying_material(std::string_view label, std::string_view context,
                                                           size_t length) const override {
    std::vector<uint8_t> out(length);
    const int rv = gnutls_prf_rfc5705(tls_, label.size(), label.data(), context.size(), context.data(), length,
                                      reinterpret_cast<char*>(out.data()));
    if (rv != 0) return base::Error{"TLS", "TLS exporter failed: " + tls_error(rv)};
    return out;
  }
  std::string remote_address() const override {
    return remote_.address().to_string() + ":" + std::to_string(remote_.port());
  }
  base::Result<std::shared_ptr<Stream>> open_stream() override {
    if (closed_) return base::Error{"CLOSED", "connection closed"};
    int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv != 0) return base::Error{"STREAM", std::string("cannot open a stream: ") + ngtcp2_strerror(rv)};
    auto s = std::make_shared<StreamImpl>(weak_from_this(), id);
    streams_[id] = s;
    return std::shared_ptr<Stream>(s);
  }
  void on_stream(std::function<void(std::shared_ptr<Stream>)> handler) override { stream_handler_ = std::move(handler); }
  void on_closed(std::function<void(const CloseInfo&)> handler) override {
    if (closed_) {
      auto info = close_info_;
      asio::post(io_, [handler, info] { handler(info); });
      return;
    }
    closed_handler_ = std::move(handler);
  }
  void close(uint64_t code, std::string_view reason) override;
  bool is_closed() const override { return closed_; }

  // ---- driven by the endpoint ----
  void on_packet(const uint8_t* data, size_t len, const udp::endpoint& from);
  void schedule_flush() {
    if (flush_posted_ || closed_) return;
    flush_posted_ = true;
    asio::post(io_, [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->flush();
    });
  }
  void set_connect_callback(std::function<void(base::Result<std::shared_ptr<Connection>>)> done) {
    connect_done_ = std::move(done);
  }
  const std::vector<std::string>& cids() const { return cids_; }
  bool handshake_done() const { return handshake_done_; }
  bool is_server() const { return server_; }
  void fail(std::string reason) { finish_close(CloseInfo{0, std::move(reason), false, false}); }

 private:
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn_; }
  static int verify_peer(gnutls_session_t session);
  static ngtcp2_callbacks callbacks(bool server);
  base::Result<void> init_tls(gnutls_certificate_credentials_t cred, const std::vector<std::string>& alpns);
  void set_path(const udp::endpoint& local, const udp::endpoint& remote);
  ngtcp2_settings settings(std::chrono::milliseconds idle) const;
  ngtcp2_transport_params params(std::chrono::milliseconds idle) const;

  void flush();
  void arm_timer();
  void send(const uint8_t* data, size_t len);
  void finish_close(CloseInfo info);
  std::shared_ptr<StreamImpl> stream(int64_t id) {
    auto it = streams_.find(id);
    if (it != streams_.end()) return it->second;
    auto s = std::make_shared<StreamImpl>(weak_from_this(), id);
    streams_[id] = s;
    return s;
  }
  void register_cid(const uint8_t* data, size_t len);

  asio::io_context& io_;
  std::weak_ptr<EndpointImpl> ep_;
  bool server_;
  asio::steady_timer timer_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  sockaddr_storage local_sa_{}, remote_sa_{};
  ngtcp2_path path_{};
  udp::endpoint remote_;
  std::string expected_peer_;
  std::string peer_id_;
  std::map<int64_t, std::shared_ptr<StreamImpl>> streams_;
  std::vector<std::string> cids_;
  std::function<void(std::shared_ptr<Stream>)> stream_handler_;
  std::function<void(const CloseInfo&)> closed_handler_;
  std::function<void(base::Result<std::shared_ptr<Connection>>)> connect_done_;
  bool closed_ = false, flush_posted_ = false, handshake_done_ = false, in_read_ = false;
  CloseInfo close_info_;
  friend class EndpointImpl;
  friend class StreamImpl;
};

void StreamImpl::write(std::string_view bytes) {
  if (bytes.empty() || fin_wanted_) return;
  chunks_.emplace_back(bytes);
  queued_ += bytes.size();
  if (auto c = conn_.lock()) c->schedule_flush();
}

void StreamImpl::finish() {
  fin_wanted_ = true;
  if (auto c = conn_.lock()) c->schedule_flush();
}

class EndpointImpl final : public Endpoint, public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::io_context& io, EndpointConfig config) : io_(io), socket_(io), config_(std::move(config)) {}
  ~EndpointImpl() override {
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  }

  base::Result<void> start();
  std::string node_id() const override { return config_.key.node_id(); }
  std::string local_address() const override {
    return local_.address().to_string() + ":" + std::to_string(local_.port());
  }
  void connect(const std::string& host, uint16_t port, const std::string& peer_node_id, const std::string& alpn,
               std::function<void(base::Result<std::shared_ptr<Connection>>)> done) override;
  void on_incoming(std::function<void(std::shared_ptr<Connection>)> handler) override {
    incoming_handler_ = std::move(handler);
  }
  void close(uint64_t code, std::string_view reason, std::function<void()> done) override;
  uint64_t dropped_datagrams() const override { return dropped_; }

  void send_to(const uint8_t* data, size_t len, const udp::endpoint& to) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data, len), to, 0, ec);  // a lost datagram is QUIC's to recover
  }
  void add_cid(const std::string& cid, const std::shared_ptr<ConnImpl>& c) { by_cid_[cid] = c; }
  void connection_ended(const std::shared_ptr<ConnImpl>& c) {
    for (const auto& cid : c->cids()) by_cid_.erase(cid);
    if (live_.erase(c) > 0 && c->is_server() && incoming_live_ > 0) --incoming_live_;
  }
  void handshake_completed(const std::shared_ptr<ConnImpl>& c) {
    if (c->is_server() && incoming_handler_) incoming_handler_(c);
  }

 private:
  void receive();
  void on_datagram(const uint8_t* data, size_t len, const udp::endpoint& from);

  asio::io_context& io_;
  udp::socket socket_;
  EndpointConfig config_;
  udp::endpoint local_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::map<std::string, std::weak_ptr<ConnImpl>> by_cid_;
  std::set<std::shared_ptr<ConnImpl>> live_;
  size_t incoming_live_ = 0;
  std::function<void(std::shared_ptr<Connection>)> incoming_handler_;
  std::array<uint8_t, 65536> buf_{};
  udp::endpoint from_;
  uint64_t dropped_ = 0;
  bool closing_ = false;
};

// ---- TLS ----

// The peer must present a raw Ed25519 public key; that key is its node id. The handshake's
// CertificateVerify has already proved the peer holds it. X.509 certificates are refused.
int ConnImpl::verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<ConnImpl*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) return GNUTLS_E_CERTIFICATE_ERROR;
  gnutls_pubkey_t pk = nullptr;
  if (gnutls_pubkey_init(&pk) != 0) return GNUTLS_E_CERTIFICATE_ERROR;
  int result = GNUTLS_E_CERTIFICATE_ERROR;
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_RAWPK &&
      gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) == 0) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    if (gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, &y, GNUTLS_EXPORT_FLAG_NO_LZ) == 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        const std::string id = hex(x.data, x.size);
        if (self->expected_peer_.empty() || self->expected_peer_ == id) {
          self->peer_id_ = id;
          result = 0;
        }
      }
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_pubkey_deinit(pk);
  return result;
}

base::Result<void> ConnImpl::init_tls(gnutls_certificate_credentials_t cred, const std::vector<std::string>& alpns) {
  int rv = gnutls_init(&tls_, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_ENABLE_RAWPK);
  if (rv != 0) return base::Error{"TLS", tls_error(rv)};
  if ((rv = gnutls_priority_set_direct(tls_, kPriority, nullptr)) != 0) return base::Error{"TLS", tls_error(rv)};
  if ((rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred)) != 0) return base::Error{"TLS", tls_error(rv)};
  if (server_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  if ((rv = gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY)) != 0)
    return base::Error{"TLS", tls_error(rv)};
  const int configured = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                                 : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (configured != 0) return base::Error{"TLS", "cannot configure the QUIC TLS session"};
  ref_.get_conn = &ConnImpl::get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  return {};
}

// ---- ngtcp2 glue ----

ngtcp2_callbacks ConnImpl::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) -> int {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    static_cast<ConnImpl*>(user)->register_cid(cid->data, cid->datalen);
    return 0;
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* user) -> int {
    auto* self = static_cast<ConnImpl*>(user);
    self->handshake_done_ = true;
    asio::post(self->io_, [s = self->shared_from_this()] {
      if (s->closed_) return;
      if (s->connect_done_) {
        auto done = std::move(s->connect_done_);
        s->connect_done_ = nullptr;
        done(std::shared_ptr<Connection>(s));
      }
      if (auto ep = s->ep_.lock()) ep->handshake_completed(s);
    });
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                           void* user, void*) -> int {
    auto* self = static_cast<ConnImpl*>(user);
    const bool known = self->streams_.count(id) > 0;
    auto s = self->stream(id);
    std::string bytes(reinterpret_cast<const char*>(data), len);
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    asio::post(self->io_, [c = self->shared_from_this(), s, known, bytes = std::move(bytes), fin]() mutable {
      if (!known && c->stream_handler_) c->stream_handler_(s);
      s->deliver(std::move(bytes), fin);
    });
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                                   void*) -> int {
    auto* self = static_cast<ConnImpl*>(user);
    if (auto it = self->streams_.find(id); it != self->streams_.end()) it->second->on_acked(offset, len);
    return 0;
  };
  cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) -> int {
    static_cast<ConnImpl*>(user)->streams_.erase(id);
    return 0;
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) -> int {
    auto* self = static_cast<ConnImpl*>(user);
    if (auto it = self->streams_.find(id); it != self->streams_.end()) it->second->blocked_ = false;
    return 0;
  };
  return cb;
}

ngtcp2_settings ConnImpl::settings(std::chrono::milliseconds idle) const {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.handshake_timeout = std::min<uint64_t>(static_cast<uint64_t>(idle.count()), 10000) * NGTCP2_MILLISECONDS;
  s.max_window = 24 * 1024 * 1024;
  s.max_stream_window = 16 * 1024 * 1024;
  return s;
}

ngtcp2_transport_params ConnImpl::params(std::chrono::milliseconds idle) const {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = 64;
  p.initial_max_streams_uni = 0;
  p.initial_max_stream_data_bidi_local = 1024 * 1024;
  p.initial_max_stream_data_bidi_remote = 1024 * 1024;
  p.initial_max_data = 4 * 1024 * 1024;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(idle.count()) * NGTCP2_MILLISECONDS;
  return p;
}

void ConnImpl::set_path(const udp::endpoint& local, const udp::endpoint& remote) {
  std::memcpy(&local_sa_, local.data(), local.size());
  std::memcpy(&remote_sa_, remote.data(), remote.size());
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
  path_.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  path_.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  remote_ = remote;
}

void ConnImpl::register_cid(const uint8_t* data, size_t len) {
  std::string cid(reinterpret_cast<const char*>(data), len);
  cids_.push_back(cid);
  if (auto ep = ep_.lock()) ep->add_cid(cid, shared_from_this());
}

base::Result<void> ConnImpl::init_client(const udp::endpoint& local, const udp::endpoint& remote,
                                         const std::string& alpn, const std::string& expected_peer,
                                         gnutls_certificate_credentials_t cred, std::chrono::milliseconds idle) {
  expected_peer_ = expected_peer;
  set_path(local, remote);
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = kCidLength;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  auto cb = callbacks(false);
  auto st = settings(idle);
  auto pr = params(idle);
  const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &st, &pr, nullptr, this);
  if (rv != 0) return base::Error{"QUIC", ngtcp2_strerror(rv)};
  register_cid(scid.data, scid.datalen);
  if (auto r = init_tls(cred, {alpn}); !r) return r;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

base::Result<void> ConnImpl::init_server(const udp::endpoint& local, const udp::endpoint& remote,
                                         const ngtcp2_pkt_hd& hd, const std::vector<std::string>& alpns,
                                         gnutls_certificate_credentials_t cred, std::chrono::milliseconds idle) {
  set_path(local, remote);
  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  auto cb = callbacks(true);
  auto st = settings(idle);
  auto pr = params(idle);
  pr.original_dcid = hd.dcid;
  const int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &st, &pr, nullptr, this);
  if (rv != 0) return base::Error{"QUIC", ngtcp2_strerror(rv)};
  register_cid(scid.data, scid.datalen);
  // The client keeps using its own destination id until it learns ours.
  register_cid(hd.dcid.data, hd.dcid.datalen);
  if (auto r = init_tls(cred, alpns); !r) return r;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

void ConnImpl::send(const uint8_t* data, size_t len) {
  if (auto ep = ep_.lock()) ep->send_to(data, len, remote_);
}

void ConnImpl::on_packet(const uint8_t* data, size_t len, const udp::endpoint& from) {
  if (closed_) return;
  ngtcp2_path path = path_;
  sockaddr_storage from_sa{};
  std::memcpy(&from_sa, from.data(), from.size());
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&from_sa);
  path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_pkt_info pi{};
  in_read_ = true;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ns());
  in_read_ = false;
  if (rv == 0) {
    flush();
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    CloseInfo info;
    info.code = ccerr.error_code;
    info.by_application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    if (ccerr.reason != nullptr) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    finish_close(std::move(info));
    return;
  }
  // A fatal error (a failed handshake among them): tell the peer, then end.
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  std::array<uint8_t, 1500> buf{};
  ngtcp2_pkt_info out{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &path_, &out, buf.data(), buf.size(), &ccerr, now_ns());
  if (n > 0) send(buf.data(), static_cast<size_t>(n));
  fail(std::string("QUIC handshake or packet failure: ") + ngtcp2_strerror(rv));
}

void ConnImpl::flush() {
  if (closed_ || conn_ == nullptr) return;
  std::array<uint8_t, 1500> buf{};
  for (auto& [id, s] : streams_) s->blocked_ = false;
  for (int guard = 0; guard < 4096; ++guard) {
    std::shared_ptr<StreamImpl> s;
    for (auto& [id, candidate] : streams_)
      if (candidate->has_work()) {
        s = candidate;
        break;
      }
    std::array<ngtcp2_vec, 16> vec{};
    size_t nvec = s ? s->unsent(vec.data(), vec.size()) : 0;
    uint64_t offered = 0;
    for (size_t i = 0; i < nvec; ++i) offered += vec[i].len;
    uint32_t flags = 0;
    const bool fin = s && s->fin_wanted() && nvec < vec.size();
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize written_data = -1;
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_writev_stream(conn_, &path_, &pi, buf.data(), buf.size(), &written_data, flags,
                                             s ? s->id() : -1, vec.data(), nvec, now_ns());
    if (n < 0) {
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->blocked_ = true;
        continue;
      }
      fail(std::string("QUIC write failure: ") + ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    if (s && written_data >= 0)
      s->on_sent(static_cast<uint64_t>(written_data), fin && static_cast<uint64_t>(written_data) == offered);
    if (n == 0) break;
    send(buf.data(), static_cast<size_t>(n));
  }
  arm_timer();
}

void ConnImpl::arm_timer() {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  const ngtcp2_tstamp now = now_ns();
  const auto wait = expiry > now ? std::chrono::nanoseconds(std::min<uint64_t>(expiry - now, 3600ULL * 1000000000ULL))
                                 : std::chrono::nanoseconds(0);
  timer_.expires_after(wait);
  timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->closed_) return;
    const int rv = ngtcp2_conn_handle_expiry(self->conn_, now_ns());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      self->finish_close(CloseInfo{0, "idle timeout", false, true});
      return;
    }
    if (rv != 0) {
      self->fail(std::string("QUIC timeout: ") + ngtcp2_strerror(rv));
      return;
    }
    self->flush();
  });
}

void ConnImpl::close(uint64_t code, std::string_view reason) {
  if (closed_) return;
  if (in_read_) {
    asio::post(io_, [s = shared_from_this(), code, r = std::string(reason)] { s->close(code, r); });
    return;
  }
  // Stream data queued just before the close (a refusal's text) leaves first.
  if (handshake_done_) flush();
  if (closed_) return;
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  std::array<uint8_t, 1500> buf{};
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &path_, &pi, buf.data(), buf.size(), &ccerr, now_ns());
  if (n > 0) send(buf.data(), static_cast<size_t>(n));
  finish_close(CloseInfo{code, std::string(reason), true, false});
}

void ConnImpl::finish_close(CloseInfo info) {
  if (closed_) return;
  closed_ = true;
  close_info_ = info;
  timer_.cancel();
  auto self = shared_from_this();
  asio::post(io_, [self, info] {
    if (self->connect_done_) {
      auto done = std::move(self->connect_done_);
      self->connect_done_ = nullptr;
      done(base::Error{"QUIC", info.reason.empty() ? "connection closed during the handshake" : info.reason});
    }
    if (self->closed_handler_) {
      auto h = std::move(self->closed_handler_);
      self->closed_handler_ = nullptr;
      h(info);
    }
    if (auto ep = self->ep_.lock()) ep->connection_ended(self);
  });
}

// ---- endpoint ----

base::Result<void> EndpointImpl::start() {
  // RFC 7250: the node key itself (SubjectPublicKeyInfo) is what each side presents.
  gnutls_x509_privkey_t key = nullptr;
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_datum_t spki{}, pkcs8{};
  gnutls_datum_t k{config_.key.seed.data(), 32};
  gnutls_datum_t pubraw{config_.key.public_key.data(), 32};
  int rv = gnutls_x509_privkey_init(&key);
  if (rv == 0) rv = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &pubraw, nullptr, &k);
  if (rv == 0) rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pkcs8);
  if (rv == 0) rv = gnutls_privkey_init(&priv);
  if (rv == 0) rv = gnutls_privkey_import_x509(priv, key, 0);
  if (rv == 0) rv = gnutls_pubkey_init(&pub);
  if (rv == 0) rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0);
  if (rv == 0) rv = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki);
  if (rv == 0) rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv == 0) rv = gnutls_certificate_set_rawpk_key_mem(cred_, &spki, &pkcs8, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
  if (pub != nullptr) gnutls_pubkey_deinit(pub);
  if (priv != nullptr) gnutls_privkey_deinit(priv);
  if (key != nullptr) gnutls_x509_privkey_deinit(key);
  if (pkcs8.data != nullptr) {
    gnutls_memset(pkcs8.data, 0, pkcs8.size);
    gnutls_free(pkcs8.data);
  }
  gnutls_free(spki.data);
  if (rv > 0) rv = 0;
  if (rv != 0) return base::Error{"TLS", "cannot load the node key: " + tls_error(rv)};
  gnutls_certificate_set_verify_function(cred_, &ConnImpl::verify_peer);

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(config_.bind_host, ec);
  if (ec) return base::Error{"BIND", "invalid mesh bind address " + config_.bind_host};
  const udp::endpoint ep(address, config_.bind_port);
  socket_.open(ep.protocol(), ec);
  if (!ec) socket_.bind(ep, ec);
  if (ec) return base::Error{"BIND", "The mesh endpoint could not be bound: " + ec.message()};
  local_ = socket_.local_endpoint(ec);
  receive();
  return {};
}

void EndpointImpl::receive() {
  socket_.async_receive_from(asio::buffer(buf_), from_,
                             [w = weak_from_this()](const boost::system::error_code& ec, size_t n) {
                               auto self = w.lock();
                               if (!self || ec == asio::error::operation_aborted) return;
                               if (!ec) self->on_datagram(self->buf_.data(), n, self->from_);
                               if (self->socket_.is_open()) self->receive();
                             });
}

void EndpointImpl::on_datagram(const uint8_t* data, size_t len, const udp::endpoint& from) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength) != 0) {
    ++dropped_;
    return;
  }
  const std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = by_cid_.find(dcid); it != by_cid_.end()) {
    if (auto c = it->second.lock()) {
      c->on_packet(data, len, from);
      return;
    }
  }
  ngtcp2_pkt_hd hd{};
  if (closing_ || ngtcp2_accept(&hd, data, len) != 0) {
    ++dropped_;
    return;
  }
  if (incoming_live_ >= config_.max_incoming) {
    ++dropped_;
    std::fputs("[brisel-mesh] Global connection limit (32) reached; rejecting connection\n", stderr);
    return;
  }
  auto c = std::make_shared<ConnImpl>(io_, weak_from_this(), true);
  if (auto r = c->init_server(local_, from, hd, config_.alpns, cred_, config_.idle_timeout); !r) {
    ++dropped_;
    return;
  }
  live_.insert(c);
  ++incoming_live_;
  c->on_packet(data, len, from);
}

void EndpointImpl::connect(const std::string& host, uint16_t port, const std::string& peer_node_id,
                           const std::string& alpn, std::function<void(base::Result<std::shared_ptr<Connection>>)> done) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec || closing_) {
    asio::post(io_, [done, host] { done(base::Error{"QUIC", "invalid peer address " + host}); });
    return;
  }
  auto c = std::make_shared<ConnImpl>(io_, weak_from_this(), false);
  if (auto r = c->init_client(local_, udp::endpoint(address, port), alpn, peer_node_id, cred_, config_.idle_timeout); !r) {
    asio::post(io_, [done, r] { done(r.error()); });
    return;
  }
  c->set_connect_callback(std::move(done));
  live_.insert(c);
  c->flush();
}

void EndpointImpl::close(uint64_t code, std::string_view reason, std::function<void()> done) {
  closing_ = true;
  auto conns = live_;
  for (const auto& c : conns) c->close(code, reason);
  // Let the close frames leave before the socket goes.
  asio::post(io_, [self = shared_from_this(), done = std::move(done)] {
    boost::system::error_code ec;
    self->socket_.close(ec);
    if (done) done();
  });
}

}  // namespace

base::Result<std::shared_ptr<Endpoint>> Endpoint::bind(boost::asio::io_context& io, EndpointConfig config) {
  auto ep = std::make_shared<EndpointImpl>(io, std::move(config));
  if (auto r = ep->start(); !r) return r.error();
  return std::shared_ptr<Endpoint>(ep);
}

}  // namespace brisel::mesh::quic
