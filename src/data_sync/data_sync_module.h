#pragma once

// Data sync: the module that owns the data store's documents (the data
// layer) and replicates them with peers by sync frames ("__DATA_V1__"
// behind the marker, sealed on one-to-one sessions). A one-to-one space is
// named by the peer's user id: on A the space shared with B is B's id, on B
// it is A's id, and a received frame's space is its sender.
//
// What it keeps beside the data layer: the peers' announced data versions,
// the per-peer offer throttle, the interest patterns and the settle entries
// (memory only), and each space's replication record (stored).
//
// Made over the views it takes (`DataSyncViews`). Every call runs under
// the handle's inner lock, like every module call.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/env.h"
#include "data_store/data_layer.h"
#include "data_sync/blob_fetches.h"
#include "data_sync/peer_holdings.h"
#include "data_sync/peer_data_versions.h"
#include "data_sync/sync_frame.h"
#include "data_sync/sync_record.h"
#include "protocol/capabilities_view.h"
#include "protocol/events_view.h"
#include "protocol/peer_facts_view.h"
#include "protocol/ports_view.h"
#include "protocol/sending_view.h"
#include "protocol/sessions_view.h"
#include "protocol/storage_view.h"
#include "protocol_api/module.h"
#include "protocol_api/ports/document_carriage.h"
#include "protocol_api/ports/group_space_ports.h"

namespace kestrane::protocol {
class ModuleContext;
}  // namespace kestrane::protocol

namespace kestrane::data_sync {

inline constexpr const char* kDataSyncTarget = "protocol::data_sync";
inline constexpr const char* kDataLogTarget = "protocol::data";
inline constexpr std::size_t kDocCeiling = 1024;
inline constexpr std::size_t kOfferRunEntries = 128;
inline constexpr std::size_t kInterestPatternsMax = 32;
inline constexpr std::size_t kBlobTextMax = 43694;
inline constexpr std::size_t kFloorTextMax = 87385;
inline constexpr std::size_t kFloorBytesMax = 65536;
inline constexpr std::uint64_t kOfferThrottleNs = 30'000'000'000ULL;
inline constexpr std::uint64_t kSettleDelayNs = 3'000'000'000ULL;
// The largest snapshot the media path carries: one stored record.
inline constexpr std::uint64_t kRecordCeiling = 4194304;

// Who receives a frame: the one-to-one peer, every other member of a group
// space, or one member of it.
enum class SyncTarget : std::uint8_t { Peer, Group, Member };

struct SettleEntry {
  std::uint64_t deadline_ns = 0;
  std::set<std::string> docs;
};

// The views the module takes; each outlives the module.
struct DataSyncViews {
  protocol::SendingView& sending;
  protocol::PeerFactsView& peer_facts;
  protocol::CapabilitiesView& capabilities;
  protocol::SessionsView& sessions;
  protocol::EventsView& events;
  protocol::StorageView& storage;
  protocol::PortsView& ports;

  static DataSyncViews from(protocol::ModuleContext& context);
};

// Lower-case hexadecimal SHA-256: the name of an attachment's bytes.
std::string attachment_hash(base::ByteView bytes);

class DataSyncModule final : public protocol::Module,
                             public protocol::GroupSpaceOwner,
                             public protocol::CarriedTransferReceiver {
 public:
  DataSyncModule(bool enabled, std::shared_ptr<base::Env> env, DataSyncViews views);

  std::string_view name() const override { return "data_sync"; }
  std::span<const protocol::MarkerClaim> markers() const override;
  protocol::DispatchOutcome receive(const protocol::Inbound& inbound) override;
  std::expected<void, protocol::ProtocolError> tick() override;
  protocol::ModuleRestore restore(persistence::DeleteBudget& share) override;
  void peer_edge(protocol::PeerEdge edge, const std::string& peer) override;
  void started() override;
  void closing() override;
  protocol::GroupSpaceOwner* group_space_owner() override { return this; }

  // --- Group spaces (group_space_sync.cpp): a group's documents, replicated
  // inside the group's messages. Whatever handling a member's frame sends
  // goes back to that member alone; a removal floor counts only from a
  // verified admin of the group.
  void group_data_frame(const std::string& group_id, const std::string& member, std::string_view frame) override;
  void group_member_joined(const std::string& group_id, const std::string& member, std::string_view cause) override;
  protocol::CarriedTransferReceiver* carried_transfer_receiver() override { return this; }

  // --- CarriedTransferReceiver (carried_transfers.cpp): the space of a
  // carried transfer is its sender's one-to-one space.
  protocol::CarriedAdmission admit_carried_transfer(const std::string& sender, const core::DataPurpose& purpose,
                                                    std::uint64_t file_size) override;
  void carried_chunk_arrived(const std::string& sender, const core::DataPurpose& purpose) override;
  void receive_carried_transfer(const std::string& sender, const core::DataPurpose& purpose,
                                base::Bytes bytes) override;
  void on_data_transfer_failed(const std::string& sender, const core::DataPurpose& purpose,
                               std::string_view reason) override;

  // --- What the exported DataStore calls.
  data_store::DataLayer& layer() { return layer_; }
  // What each data-layer call is lent: the stores, the Env, the events and
  // the replication of stored commits.
  data_store::DataContext data_context();
  std::expected<void, protocol::ProtocolError> set_interest(const std::string& space,
                                                            const std::vector<std::string>& patterns);
  // A group space takes writes only from a member (this device holds the
  // group): what another device writes there would reach nobody. Refused as
  // a send to a group this device is not in is; other spaces pass.
  std::expected<void, protocol::ProtocolError> admit_write(const std::string& space);
  // Flushes every open document but the edits of group spaces admit_write
  // refuses, which are never written (they fail the call as flush fails);
  // the first document not written.
  std::expected<void, protocol::ProtocolError> flush_all();
  std::expected<void, protocol::ProtocolError> create_doc(const std::string& space, const std::string& doc);
  std::expected<void, protocol::ProtocolError> remove_doc(const std::string& space, const std::string& doc);
  std::expected<void, protocol::ProtocolError> remove_space(const std::string& space);
  std::expected<void, protocol::ProtocolError> wipe_all();
  // Asks the one-to-one space's peer for an attachment's bytes.
  std::expected<void, protocol::ProtocolError> fetch_attachment(const std::string& space, const std::string& hash);
  // Asks one member of a group space for an attachment's bytes.
  std::expected<void, protocol::ProtocolError> fetch_attachment_from(const std::string& space,
                                                                     const std::string& member,
                                                                     const std::string& hash);
  // Tells the one-to-one space's peer (or the group member) this device
  // will not send the bytes.
  std::expected<void, protocol::ProtocolError> decline_attachment(const std::string& space, const std::string& peer,
                                                                  const std::string& hash);

  // Sends a peer of a one-to-one space the bytes of an attachment, over the
  // media path, whether or not it asked.
  std::expected<void, protocol::ProtocolError> provide_attachment(const std::string& space, const std::string& peer,
                                                                  const std::string& hash, base::Bytes bytes);

  // --- The frame entry: a received frame (the text after the marker).
  void handle_sync_frame(const std::string& space, const std::string& peer, std::string_view frame);

  // --- Read by tests.
  const PeerDataVersions& data_versions() const { return versions_; }
  PeerDataVersions& data_versions() { return versions_; }
  bool interest_admits_doc(const std::string& space, const std::string& doc) const;
  const std::unordered_map<std::string, SettleEntry>& pending_settles() const { return pending_settles_; }
  const BlobFetchTable& blob_fetches() const { return blob_fetches_; }
  const PeerHoldings& holdings() const { return holdings_; }

 private:
  std::expected<void, protocol::ProtocolError> flush_all_in(const data_store::DataContext& d);

  // Peers.
  bool is_data_peer(const std::string& peer) const;
  void refresh_peer(const std::string& peer);
  bool throttle_peer(const std::string& key);
  void reset_data_peers();

  // Sending (sync_sending.cpp).
  void send_sync_frame(const std::string& space, const SyncBody& body);

  // Group spaces (group_space_sync.cpp): the roster of a group space, nothing
  // for a one-to-one space.
  std::optional<std::vector<std::string>> group_space_roster(const std::string& space);
  // Every member other than this device announced or was attested data
  // version 2; those that did not are sent our key package, so they say.
  bool group_members_take_sync(const std::string& space, const std::vector<std::string>& roster);
  // A group space offered to one member, once every member's capability is
  // known and the member's throttle lets it.
  void offer_versions_to_group(const std::string& group_id, const std::string& member, std::string_view cause);
  // A neighbour seen again is offered every group space it shares with us.
  void offer_rediscovered_member(const std::string& member);
  void offer_group_versions(const std::string& group_id,
                            const std::optional<std::string>& member, std::string_view cause);
  // Removal floors in a group space come only from its verified admins.
  bool removal_allowed(const std::string& space);

  // Offers (version_offers.cpp).
  std::optional<SyncTarget> space_audience(const std::string& space, const std::optional<std::string>& excluded);
  void offer_space_versions(const std::string& space,
                            const std::optional<std::string>& excluded, std::string_view cause);
  void offer_versions_to_peer(const std::string& peer, std::string_view cause);
  // What the space holds and removed, offered to the space's audience.
  void send_space_offer(const std::string& space, std::string_view cause);
  void send_versions(const std::string& space, std::map<std::string, std::string> docs,
                     std::map<std::string, std::string> gone, const std::optional<std::vector<std::string>>& want,
                     bool reply, bool partial);
  std::map<std::string, std::string> space_removals(const std::string& space);
  std::optional<std::vector<std::string>> offered_interest(const std::string& space);
  void handle_version_offer(const std::string& space, VersionsBody offer);
  enum class RemovalOutcome : std::uint8_t { Deleted = 0, Kept = 1, Recorded = 2, Unchanged = 3 };
  std::expected<RemovalOutcome, protocol::ProtocolError> apply_peer_removal(const std::string& space,
                                                                           const std::string& doc,
                                                                           const base::Bytes& floor);

  // Remote changes (remote_apply.cpp).
  bool may_admit_doc(const std::string& space, const std::string& doc);
  void handle_remote_change(const std::string& space, const std::string& doc,
                            const std::string& blob_text, bool snapshot);
  void apply_remote_change(const std::string& space, const std::string& doc, const base::Bytes& blob, bool snapshot);
  void request_gap(const std::string& space, const std::string& doc);
  // The space's record, read once; null while the stored one cannot be
  // read (it is then left as it is).
  SyncRecord* sync_record(const std::string& space);
  void persist_sync_record(const std::string& space);
  // Whether an orphaned mark's apply reached storage after all.
  bool mark_was_stored(const std::string& space, const SyncRecord& record);

  // Attachments (attachments.cpp).
  bool peer_carries_attachments(const std::string& peer) const;
  void handle_blob_request(const std::string& space, const std::string& hash, const std::optional<std::string>& to);
  void handle_blob_refusal(const std::string& space, const std::string& sender, const std::string& hash);
  void end_blob_fetch(const EndedFetch& ended);
  // Inside a group (group_attachments.cpp).
  void handle_blob_chunk(const std::string& space, const std::string& sender, const ChunkBody& chunk);
  std::expected<void, protocol::ProtocolError> decline_group_attachment(const std::string& space,
                                                                        const std::vector<std::string>& roster,
                                                                        const std::string& peer,
                                                                        const std::string& hash);
  std::expected<void, protocol::ProtocolError> provide_group_attachment(const std::string& space,
                                                                        const std::vector<std::string>& roster,
                                                                        const std::string& peer,
                                                                        const std::string& hash,
                                                                        const base::Bytes& bytes);
  void expire_blob_fetches();
  // The peer went away: its data versions, its fetches (ended as
  // "peer_gone"), its requests and its offer stamps are forgotten.
  void end_peer_transfers(const std::string& peer);

  // Catch-up (catch_up.cpp).
  void send_catch_up(const std::string& space, const std::string& doc, const std::optional<base::Bytes>& peer_version);
  // `peer_has_nothing`: the target holds nothing of the document, so a
  // snapshot without history serves it where the whole one is too large.
  void send_snapshot(const std::string& space, const std::string& doc, bool peer_has_nothing = false);
  // Who a space's frames reach: the members of a group space but this
  // device, or the peer of a one-to-one space.
  std::vector<std::string> space_peers(const std::string& space);
  void serve_snapshot_request(const std::string& space, const std::string& doc);
  void push_committed(const data_store::CommitNotice& notice);
  void report_doc_unsyncable(const std::string& space, const std::string& doc,
                             std::uint64_t bytes, std::string_view reason);
  void data_sync_tick();

  bool enabled_;
  std::shared_ptr<base::Env> env_;
  DataSyncViews views_;
  data_store::DataLayer layer_;
  PeerDataVersions versions_;
  std::unordered_map<std::string, std::uint64_t> offer_stamps_;
  std::map<std::string, std::vector<std::string>> interest_;
  std::unordered_map<std::string, SettleEntry> pending_settles_;
  BlobFetchTable blob_fetches_;
  BlobRequestLedger blob_requests_;
  PeerHoldings holdings_;
  // Fetches refused at admission for their size, ended at the next tick.
  std::vector<EndedFetch> refused_fetches_;
  // A space's record as last read or written; `stored_mark` when the mark
  // in it belongs to an apply of this run that returned and was stored.
  struct RecordState {
    SyncRecord record;
    bool stored_mark = false;
  };
  std::map<std::string, RecordState> records_;
  // The member whose group frame is being handled: what the handling sends
  // goes to it alone.
  std::optional<std::string> answer_member_;
};

}  // namespace kestrane::data_sync
