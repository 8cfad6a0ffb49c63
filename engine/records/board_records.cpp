#include "engine/records/board_records.hpp"

#include "base/utf8.hpp"
#include "engine/records/record_macros.hpp"

namespace brisel::records::board {

BRISEL_RECORD(SourceIdentity, "struct SourceIdentity", Unknown::refuse,
              req<&SourceIdentity::filesystemUuid>("filesystemUuid"), req<&SourceIdentity::inode>("inode"),
              req<&SourceIdentity::birthSeconds>("birthSeconds"),
              req<&SourceIdentity::birthNanoseconds>("birthNanoseconds"),
              req<&SourceIdentity::headerDigest>("headerDigest"))

BRISEL_RECORD(SourceAnchor, "struct SourceAnchor", Unknown::refuse, req<&SourceAnchor::length>("length"),
              req<&SourceAnchor::digest>("digest"))

BRISEL_RECORD(Hello, "struct Hello", Unknown::skip, req<&Hello::ownerId>("ownerId"), req<&Hello::boardId>("boardId"),
              req<&Hello::deviceId>("deviceId"), req<&Hello::sessionId>("sessionId"),
              req<&Hello::managerId>("managerId"), req<&Hello::sourcePath>("sourcePath"),
              req<&Hello::sourceDevice>("sourceDevice"), req<&Hello::sourceInode>("sourceInode"),
              omit<&Hello::sourceIdentity>("sourceIdentity"), omit<&Hello::sourceAnchor>("sourceAnchor"),
              req<&Hello::processPid>("processPid"), req<&Hello::processStart>("processStart"),
              req<&Hello::buildId>("buildId"), req<&Hello::cursor>("cursor"))

BRISEL_RECORD(Zuzi, "struct Zuzi", Unknown::refuse, opt<&Zuzi::workspaceId>("workspaceId"),
              opt<&Zuzi::paneId>("paneId"), opt<&Zuzi::tabId>("tabId"))

BRISEL_RECORD(Registration, "struct Registration", Unknown::skip, req<&Registration::branchToken>("branchToken"),
              req<&Registration::selectionGeneration>("selectionGeneration"),
              req<&Registration::workRevision>("workRevision"), req<&Registration::zuzi>("zuzi"))

namespace packet {
#define BOARD_HEAD(T) req<&T::schemaVersion>("schemaVersion"), req<&T::requestId>("requestId")
BRISEL_RECORD(BoardStatus, "struct variant ClientPacket::BoardStatus", Unknown::skip, BOARD_HEAD(BoardStatus))
BRISEL_RECORD(BoardAdmin, "struct variant ClientPacket::BoardAdmin", Unknown::skip, BOARD_HEAD(BoardAdmin),
              req<&BoardAdmin::action>("action"))
BRISEL_RECORD(BoardSource, "struct variant ClientPacket::BoardSource", Unknown::skip, BOARD_HEAD(BoardSource),
              req<&BoardSource::sessionId>("sessionId"), opt<&BoardSource::receipt>("receipt"))
BRISEL_RECORD_NO_ARRAY(BoardHello, "struct variant ClientPacket::BoardHello", Unknown::skip, BOARD_HEAD(BoardHello),
                       flatten<&BoardHello::hello>())
BRISEL_RECORD_NO_ARRAY(BoardRegister, "struct variant ClientPacket::BoardRegister", Unknown::skip,
                       BOARD_HEAD(BoardRegister), flatten<&BoardRegister::registration>())
BRISEL_RECORD(BoardSnapshot, "struct variant ClientPacket::BoardSnapshot", Unknown::skip, BOARD_HEAD(BoardSnapshot),
              req<&BoardSnapshot::leaseId>("leaseId"), req<&BoardSnapshot::branchToken>("branchToken"),
              req<&BoardSnapshot::workRevision>("workRevision"), req<&BoardSnapshot::exactBody>("exactBody"),
              req<&BoardSnapshot::bodyDigest>("bodyDigest"))
BRISEL_RECORD(BoardSubscribe, "struct variant ClientPacket::BoardSubscribe", Unknown::skip,
              BOARD_HEAD(BoardSubscribe), req<&BoardSubscribe::leaseId>("leaseId"),
              req<&BoardSubscribe::cursor>("cursor"))
BRISEL_RECORD(BoardResult, "struct variant ClientPacket::BoardResult", Unknown::skip, BOARD_HEAD(BoardResult),
              req<&BoardResult::leaseId>("leaseId"), req<&BoardResult::commandId>("commandId"),
              req<&BoardResult::commandDigest>("commandDigest"), req<&BoardResult::exactBody>("exactBody"),
              req<&BoardResult::bodyDigest>("bodyDigest"))
BRISEL_RECORD(BoardApplyCheck, "struct variant ClientPacket::BoardApplyCheck", Unknown::skip,
              BOARD_HEAD(BoardApplyCheck), req<&BoardApplyCheck::leaseId>("leaseId"),
              req<&BoardApplyCheck::commandId>("commandId"), req<&BoardApplyCheck::claim>("claim"))
BRISEL_RECORD(BoardCursorAck, "struct variant ClientPacket::BoardCursorAck", Unknown::skip,
              BOARD_HEAD(BoardCursorAck), req<&BoardCursorAck::leaseId>("leaseId"),
              req<&BoardCursorAck::cursor>("cursor"))
#undef BOARD_HEAD
}  // namespace packet

const EnumSpec& enum_spec(const ClientPacket*) {
  using V = ClientPacketVariant;
  static const EnumSpec spec(
      "ClientPacket", EnumForm::tagged, "type", "",
      {variant<V, 0>("board_status"), variant<V, 1>("board_admin"), variant<V, 2>("board_source"),
       variant<V, 3>("board_hello"), variant<V, 4>("board_register"), variant<V, 5>("board_snapshot"),
       variant<V, 6>("board_subscribe"), variant<V, 7>("board_result"), variant<V, 8>("board_apply_check"),
       variant<V, 9>("board_cursor_ack")},
      variant_index<V>);
  return spec;
}

BRISEL_RECORD(Identity, "struct Identity", Unknown::refuse, req<&Identity::device>("device"),
              req<&Identity::inode>("inode"))

BRISEL_ENUM_NAMES(OwnerPhase, "prepared", "bound")

BRISEL_RECORD(Owner, "struct Owner", Unknown::refuse, req<&Owner::schemaVersion>("schemaVersion"),
              req<&Owner::generation>("generation"), req<&Owner::pid>("pid"),
              req<&Owner::processStart>("processStart"), req<&Owner::uid>("uid"),
              req<&Owner::socketPath>("socketPath"), req<&Owner::listenerLock>("listenerLock"),
              req<&Owner::phase>("phase"), opt<&Owner::socket>("socket"))

base::Result<std::string> encode_owner_text(const Owner& owner) {
  if (!base::utf8::is_valid(owner.socketPath.path)) return base::Error{"INVALID_ARGUMENT", "path contains invalid UTF-8 characters"};
  return encode_text(owner);
}

BRISEL_RECORD(LegacyOwner, "struct LegacyOwner", Unknown::refuse, req<&LegacyOwner::schemaVersion>("schemaVersion"),
              req<&LegacyOwner::pid>("pid"), req<&LegacyOwner::processStart>("processStart"))

BRISEL_RECORD(Enrollment, "struct Enrollment", Unknown::refuse, req<&Enrollment::ownerId>("ownerId"),
              req<&Enrollment::boardId>("boardId"), opt<&Enrollment::canonicalUrl>("canonicalUrl"),
              req<&Enrollment::keyVersion>("keyVersion"),
              req<&Enrollment::authorizationExpiresAt>("authorizationExpiresAt"),
              req<&Enrollment::readEnabled>("readEnabled"), req<&Enrollment::deviceEnabled>("deviceEnabled"))

BRISEL_RECORD(Config, "struct Config", Unknown::refuse, req<&Config::schemaVersion>("schemaVersion"),
              req<&Config::deviceId>("deviceId"), req<&Config::publicJwk>("publicJwk"),
              req<&Config::privateJwk>("privateJwk"), req<&Config::serviceOrigin>("serviceOrigin"),
              opt<&Config::enrollment>("enrollment"))

BRISEL_RECORD(FenceBinding, "struct FenceBinding", Unknown::skip, req<&FenceBinding::schemaVersion>("schemaVersion"),
              req<&FenceBinding::ownerId>("ownerId"), req<&FenceBinding::boardId>("boardId"),
              req<&FenceBinding::deviceId>("deviceId"), req<&FenceBinding::cloudCursor>("cloudCursor"),
              req<&FenceBinding::fenceId>("fenceId"), req<&FenceBinding::writerEpoch>("writerEpoch"),
              req<&FenceBinding::fenceReceipt>("fenceReceipt"), req<&FenceBinding::fenceDigest>("fenceDigest"))

BRISEL_RECORD(Failure, "struct Failure", Unknown::skip, req<&Failure::schemaVersion>("schemaVersion"),
              req<&Failure::type>("type"), req<&Failure::operation>("operation"), req<&Failure::code>("code"),
              req<&Failure::class_>("class"), req<&Failure::message>("message"),
              field<&Failure::remedy>("remedy", Presence::optional, Write::omit_if_none),
              field<&Failure::details>("details", Presence::optional, Write::omit_if_none))

BRISEL_RECORD(Status, "struct Status", Unknown::skip, req<&Status::custodyState>("custodyState"),
              req<&Status::deliveryState>("deliveryState"), req<&Status::authorizationState>("authorizationState"),
              req<&Status::transportState>("transportState"), req<&Status::remoteBindingState>("remoteBindingState"),
              req<&Status::applyReady>("applyReady"), opt<&Status::connectionId>("connectionId"),
              opt<&Status::connectionExpiresAt>("connectionExpiresAt"), opt<&Status::error>("error"),
              opt<&Status::maintenance>("maintenance"))

BRISEL_RECORD(Watch, "struct Watch", Unknown::refuse, req<&Watch::sessionRoots>("sessionRoots"),
              req<&Watch::directories>("directories"))

BRISEL_RECORD(Collection, "struct Collection", Unknown::refuse, req<&Collection::schemaVersion>("schemaVersion"),
              req<&Collection::boardId>("boardId"), req<&Collection::deviceId>("deviceId"),
              req<&Collection::batches>("batches"),
              req<&Collection::collectionIssueCount>("collectionIssueCount"), req<&Collection::watch>("watch"))

}  // namespace brisel::records::board
