#pragma once

// What a received frame meets past the seen set and the blocked check:
// control admission (control_admission.cpp: the sender's transport identity,
// its signature bound to its address, the freshness rules, and the security
// warnings raised once per peer), the dispatch table (control_dispatch.cpp:
// marked content to the module that claimed the marker, the opened
// plaintext through the same table, content types to their owners), the
// encryption policy for plaintext (plaintext_policy.cpp), and the messages
// that arrived before their session (pending_decrypt.cpp: queued and stored,
// announced when pushed out, and dispatched again once the session exists).
//
// One per core; the core's receive loop and the module context use it.
// Everything runs under the handle's inner lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/env.h"
#include "core/message.h"
#include "core/message_factory.h"
#include "delivery/send_road.h"
#include "peers/peer_directory.h"
#include "protocol/clock_disagreement.h"
#include "protocol/control_admission.h"
#include "protocol/decryption_queue.h"
#include "protocol/encryption_capability.h"
#include "protocol/event_road.h"
#include "protocol/installation.h"
#include "protocol/seen_set.h"
#include "protocol/shared_state.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/module.h"
#include "protocol_api/module_registry.h"

namespace kestrane::protocol {

class InboundRoad {
 public:
  struct InboundLinks {
    base::Env& env;
    const ProtocolConfig& config;
    Installation& installation;
    peers::PeerDirectory& peers;
    EventRoad& events;
    SharedStateCell& shared;
    SeenSet& seen;
    delivery::SendRoad& send_road;
    const ModuleRegistry& modules;
    core::MessageFactory& messages;
  };

  explicit InboundRoad(InboundLinks links);
  InboundRoad(const InboundRoad&) = delete;
  InboundRoad& operator=(const InboundRoad&) = delete;

  // --- Admission (control_admission.cpp).
  // Whether a received control message may be acted on; `arrived_on` is
  // absent for one that did not come from a transport.
  AdmissionOutcome admit_control_message(const core::Message& message, std::optional<TransportType> arrived_on);
  // Transport identity: the claimed sender of a frame from its originator
  // (hop count 0) must be the link peer that delivered it. A frame with no
  // link peer passes unless `missing_refused` and the configuration requires
  // one. A refusal is logged and warned of.
  bool sender_matches_link(const core::Message& message, bool missing_refused);
  // Raises a security warning of that kind at most once per peer.
  void emit_security_warning_once(const std::string& peer, SecurityWarningKind kind, std::string detail);
  // Moves the peer's spent-reset mark; kept across restarts for an
  // encryption-capable peer (encryption_capability.cpp).
  void record_spent_reset_mark(const std::string& peer, std::uint64_t mark);
  // The peer table and the stores its capability records outlive a restart in.
  CapabilityRecordContext capability_records();
  // Which way this device's own clock looks off, by what the vouched peers'
  // signed controls say (clock_disagreement.h); none while it does not.
  std::optional<ClockDisagreement::Direction> own_clock_off() const;
  // The same, by what `peers` alone signed.
  std::optional<ClockDisagreement::Direction> own_clock_off_among(std::span<const std::string> peers) const;
  // What a peer signed as its time (a freshness-bound control's stamp, or
  // its acknowledgement's of a message of ours) says of this device's
  // clock; the host is told once a run when it looks off.
  void hear_signed_time(const std::string& peer, std::int64_t signed_at);

  // --- Dispatch (control_dispatch.cpp).
  // Marked content past admission, to its marker's owner.
  DispatchOutcome dispatch_control_message(const core::Message& message, std::uint8_t transport_code);
  // A message of a content type a module claimed, to that module; Rejected when none did.
  DispatchOutcome receive_by_content_type(const core::Message& message, TransportType arrived_on);
  // The delivery acknowledgement of a received message that asks for one,
  // back the way it came (none when that is unknown); a failure is logged.
  void acknowledge_or_log(const core::Message& m, std::optional<TransportType> kind, const char* target,
                          const char* failure);
  // The same for a frame a module took in: a sealed one's copy does not
  // open again once its key is spent, so its id is kept known as seen
  // across a restart first (the hand-over ledger's mark); withheld when
  // that write failed.
  void acknowledge_taken_in(const core::Message& m, std::optional<TransportType> kind, const char* target,
                            const char* failure);

  // --- The encryption policy for plaintext (plaintext_policy.cpp).
  bool plaintext_receive_allowed(const std::string& sender);
  void warn_plaintext_rejected_once(const std::string& sender, const std::string& reason);

  // --- Messages that arrived before their session (pending_decrypt.cpp).
  DecryptionQueue& pending_decrypt_queue() { return pending_decrypt_queue_; }
  const DecryptionQueue& pending_decrypt_queue() const { return pending_decrypt_queue_; }
  void persist_pending_decrypt_entry(const std::string& peer, const core::Message& message,
                                     std::optional<TransportType> received_via);
  void drain_pending_decrypt(const std::string& peer);
  // The purge counts what went; the expiry takes at most 256 a tick.
  std::size_t purge_pending_decrypt_for_peer(const std::string& peer);
  void expire_pending_decrypt(std::uint64_t now_ns);
  void restore_pending_decrypt_entries(std::uint64_t& launch_counter);

 private:
  AdmissionOutcome check_control_freshness(const core::Message& message, bool freshness_bound);
  // Whether what the peer signs may speak of this device's clock: a
  // stranger cannot stand in for a member of a group held here or a peer
  // the host chose (protocol_api/sealer.h).
  bool vouched_for(const std::string& peer);
  ClockDisagreement::Reading clock_reading() const;
  // Tells the host, once a run, that this device's clock looks off.
  void warn_of_own_clock(ClockDisagreement::Direction off);
  void process_drained(PendingDecryptEntry& entry);
  // The queue's drops of unopened frames go to the host through the
  // sessions, bounded per sender (protocol_api/sealer.h).
  void tell_queue_drops(std::vector<ProtocolEvent> events);

  base::Env& env_;
  const ProtocolConfig& config_;
  Installation& installation_;
  peers::PeerDirectory& peers_;
  EventRoad& events_;
  SharedStateCell& shared_;
  SeenSet& seen_;
  delivery::SendRoad& send_road_;
  const ModuleRegistry& modules_;
  core::MessageFactory& messages_;
  DecryptionQueue pending_decrypt_queue_;
  ClockDisagreement clock_disagreement_;
};

}  // namespace kestrane::protocol
