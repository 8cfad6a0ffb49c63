#include "engine/daemon/peer_session_transport.hpp"

#include "engine/store/mesh_colleagues.hpp"
#include "engine/store/peer_session.hpp"

#include <cctype>

namespace brisel::daemon {

namespace ps = store::peer_session;
using records::Frame;
namespace frame = records::frame;

namespace {

std::string error_text(const ps::Error& e) { return e.code + ": " + e.message; }

}  // namespace

PersonVerdict check_session_person(base::sqlite::Database& db, const std::optional<PeerPerson>& person,
                                   const std::function<void(const std::string&)>& log) {
  if (!person || person->email.empty()) return PersonVerdict::person_unknown;
  if (person->same_person) return PersonVerdict::allowed;
  auto allowed = store::colleague_allowed(db, person->email);
  if (!allowed) {
    if (log) log("[brisel-session] cannot read the list of allowed colleagues: " + allowed.error().message);
    return PersonVerdict::person_unknown;
  }
  return *allowed ? PersonVerdict::allowed : PersonVerdict::not_allowed;
}

std::string refusal_text(PersonVerdict verdict) {
  const ps::Reason r = ps::reason_from_wire(verdict == PersonVerdict::not_allowed ? "not_allowed" : "person_unknown");
  return r.code + ": " + r.message;
}

std::string sender_label(const std::optional<std::string>& user_name, const std::optional<std::string>& device_name,
                         std::string_view device_id) {
  const std::optional<std::string>& name = user_name ? user_name : device_name;
  std::string label;
  if (name) {
    for (char ch : *name) {
      const auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) && c < 0x80) {
        label.push_back(static_cast<char>(std::tolower(c)));
      } else if (!label.empty() && label.back() != '-') {
        label.push_back('-');
      }
    }
    if (label.size() > 32) label.resize(32);
    while (!label.empty() && label.back() == '-') label.pop_back();
  }
  if (!label.empty()) return label;
  std::string id(device_id.substr(0, 8));
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "peer-" + id;
}

namespace {

FrameOutcome answer_directory(PeerFrameContext& ctx, const frame::Directory& request, PersonVerdict verdict) {
  frame::DirectoryResult result;
  result.id = request.id;
  if (verdict != PersonVerdict::allowed) {
    result.error = refusal_text(verdict);
    return {Frame(result), std::nullopt};
  }
  auto sessions = ps::directory(ctx.db, ctx.process_start);
  if (auto* e = std::get_if<ps::Error>(&sessions)) {
    if (ctx.log) ctx.log("[brisel-session] directory failed: " + error_text(*e));
    result.error = error_text(*e);
  } else {
    result.sessions = std::get<std::vector<records::Session>>(sessions);
  }
  return {Frame(result), std::nullopt};
}

FrameOutcome answer_delivery(PeerFrameContext& ctx, const frame::Deliver& deliver, PersonVerdict verdict) {
  auto digest = ps::envelope_digest(deliver.envelope);
  if (auto* e = std::get_if<ps::Error>(&digest)) return {std::nullopt, error_text(*e)};
  frame::Stored stored;
  stored.id = deliver.envelope.id;
  stored.digest = std::get<std::string>(digest);
  if (verdict != PersonVerdict::allowed) {
    stored.error = refusal_text(verdict);
    stored.retryable = verdict == PersonVerdict::person_unknown;
    return {Frame(stored), std::nullopt};
  }
  const std::string label = sender_label(ctx.user_name, ctx.device_name, ctx.peer_device);
  if (auto e = ps::receive(ctx.db, ctx.local_device, ctx.peer_device, deliver.envelope, label)) {
    if (ctx.log) ctx.log("[brisel-session] rejected delivery from " + ctx.peer_device + ": " + error_text(*e));
    stored.error = error_text(*e);
    stored.retryable = e->code == "DB_ERROR";
    return {Frame(stored), std::nullopt};
  }
  if (ctx.inbox_changed) ctx.inbox_changed(deliver.envelope.target_session_id);
  return {Frame(stored), std::nullopt};
}

}  // namespace

FrameOutcome handle_peer_frame(PeerFrameContext& ctx, const Frame& f) {
  if (auto* directory = std::get_if<frame::Directory>(&f))
    return answer_directory(ctx, *directory, check_session_person(ctx.db, ctx.person, ctx.log));
  if (auto* deliver = std::get_if<frame::Deliver>(&f))
    return answer_delivery(ctx, *deliver, check_session_person(ctx.db, ctx.person, ctx.log));
  if (auto* stored = std::get_if<frame::Stored>(&f)) {
    if (stored->retryable) {
      const std::string reason = stored->error ? ps::reason_from_wire(*stored->error).message : "no reason given";
      if (ctx.log)
        ctx.log("[brisel-session] peer " + ctx.peer_device + " could not store " + stored->id +
                ", custody remains pending: " + reason);
      return {};
    }
    if (auto e = ps::deliver_ack(ctx.db, ctx.local_device, ctx.peer_device, stored->id, stored->digest, stored->error))
      return {std::nullopt, error_text(*e)};
    return {};
  }
  if (auto* receipt = std::get_if<frame::ReceiptFrame>(&f)) {
    if (auto e = ps::receive_receipt(ctx.db, ctx.local_device, ctx.peer_device, receipt->receipt))
      return {std::nullopt, error_text(*e)};
    frame::ReceiptStored ack;
    ack.from_device_id = receipt->receipt.from_device_id;
    ack.id = receipt->receipt.id;
    ack.seq = receipt->receipt.seq;
    return {Frame(ack), std::nullopt};
  }
  if (auto* ack = std::get_if<frame::ReceiptStored>(&f)) {
    if (auto e = ps::receipt_ack(ctx.db, ctx.local_device, ctx.peer_device, ack->from_device_id, ack->id, ack->seq))
      return {std::nullopt, error_text(*e)};
    return {};
  }
  // A directory answer: handed to the "list" that asked, or dropped when nobody waits.
  const auto& result = std::get<frame::DirectoryResult>(f);
  if (ctx.directory_answered) (void)ctx.directory_answered(result);
  return {};
}

std::variant<std::vector<Frame>, std::string> pending_custody_frames(base::sqlite::Database& db,
                                                                     std::string_view local_device,
                                                                     std::string_view peer_device) {
  auto pending = ps::wire_pending(db, local_device, peer_device);
  if (auto* e = std::get_if<ps::Error>(&pending)) return error_text(*e);
  const auto& p = std::get<ps::WirePending>(pending);
  std::vector<Frame> frames;
  for (const auto& envelope : p.envelopes) frames.emplace_back(frame::Deliver{envelope});
  for (const auto& receipt : p.receipts) frames.emplace_back(frame::ReceiptFrame{receipt});
  return frames;
}

}  // namespace brisel::daemon
