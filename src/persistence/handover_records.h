#pragma once

// The stored form of the events the host must be handed even when the
// process ends before it is: a received message the library acknowledged
// (a one-to-one message, or a group message under its carrying frame's id),
// a received file whose last chunk it acknowledged, and the outcome of a
// message or a file transfer the host was given an id for. One record per
// message id (per transfer for files, per file id for transfer outcomes),
// written before the event is raised.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_error.h"
#include "core/message.h"
#include "persistence/record_catalogue.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/event/group_events.h"

namespace kestrane::persistence {

inline constexpr std::string_view kHandoverReceivedKeyType = "handover_received";
inline constexpr std::string_view kHandoverOutcomesKeyType = "handover_outcomes";
inline constexpr std::string_view kHandoverGroupReceivedKeyType = "handover_group_received";
inline constexpr std::string_view kHandoverFilesKeyType = "handover_files";
inline constexpr std::string_view kHandoverFilePiecesKeyType = "handover_file_pieces";
inline constexpr std::string_view kHandoverMediaOutcomesKeyType = "handover_media_outcomes";

// A file's bytes are kept beside its record in pieces of at most this many
// bytes, each a record of its own (as large as a record may be: each record
// file costs a sync when the journal next writes its files).
inline constexpr std::size_t kHandoverFilePieceBytes = kRecordValueLimit;

struct ReceivedHandoverRecord {
  // Absent once the host has the message: the record then only says that
  // the id was seen, until the seen set is written.
  std::optional<core::Message> message;
  std::string transport;
  bool encrypted = false;
  std::uint8_t version = 1;

  std::string to_json() const;
  static base::json::Result<ReceivedHandoverRecord> from_json(std::string_view text);
};

// Keyed by the id of the frame that carried the group message (the seen
// set must know it after a restart); the group's own message id, which a
// peer chose, is only in the event.
struct GroupHandoverRecord {
  // Absent once the host has the message, as for ReceivedHandoverRecord.
  std::optional<protocol::event::GroupMessageReceived> event;
  std::uint8_t version = 1;

  std::string to_json() const;
  static base::json::Result<GroupHandoverRecord> from_json(std::string_view text);
};

// Keyed by inbound_transfer_key(sender, file_id) (inbound_transfer_records.h);
// the bytes are in `pieces` records under "<key>/<n>", n from 0.
struct FileHandoverRecord {
  std::string sender;
  std::string file_id;
  std::string file_checksum;  // of the whole file, as its chunks carry it
  std::int64_t kept_at_ms = 0;  // wall clock; a mark goes some minutes later
  std::uint32_t pieces = 0;
  // Absent once the host has the file: the record then only says that it
  // arrived, so that a copy of its chunks is acknowledged again. The event's
  // `file_data` is left empty.
  std::optional<protocol::event::FileReceived> event;
  std::uint8_t version = 1;

  std::string to_json() const;
  static base::json::Result<FileHandoverRecord> from_json(std::string_view text);
};

// The key of piece `n` of the file whose record is under `key`.
std::string file_piece_key(std::string_view key, std::uint32_t n);

// The outcome of a file transfer the host was given an id for, keyed by the file id.
struct MediaOutcomeHandoverRecord {
  bool sent = true;  // media_sent, else media_send_failed
  std::string content_type;  // media_sent's
  std::string recipient;
  std::string reason;  // media_send_failed's
  std::uint8_t version = 1;

  std::string to_json() const;
  static base::json::Result<MediaOutcomeHandoverRecord> from_json(std::string_view text);
};

struct OutcomeHandoverRecord {
  bool delivered = true;  // else failed
  std::uint64_t latency_ms = 0;
  std::uint8_t hop_count = 0;
  std::string transport;
  std::string reason;
  std::uint32_t retry_count = 0;
  std::uint8_t version = 1;

  std::string to_json() const;
  static base::json::Result<OutcomeHandoverRecord> from_json(std::string_view text);
};

}  // namespace kestrane::persistence
