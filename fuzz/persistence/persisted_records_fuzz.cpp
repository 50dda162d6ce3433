/*
 * Offers one text to each persistence reader in turn, with no selector byte, so a text that
 * several readers accept is tested with each of them. Most readers are followed by a round trip:
 * the record is written, read again and compared with the first. The comparison never involves the
 * input, which may hold the same record in another spelling. A few readers are only called, and
 * there the run just has to finish. The blocks share nothing but the text and can stand in any
 * order.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "persistence/encryption_capable_records.h"
#include "persistence/handover_records.h"
#include "persistence/inbound_transfer_records.h"
#include "persistence/legacy_pending_queue.h"
#include "persistence/outbox_records.h"
#include "persistence/peer_capability_records.h"
#include "persistence/pending_message_records.h"
#include "persistence/per_peer_records.h"
#include "persistence/session_state_record.h"
#include "persistence/single_value_records.h"

// Values read back from a host's protocol-state store or secure store.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane::persistence;
  // The view carries its length, as the input has no terminating zero and may contain zero bytes.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto state = read_session_state(text)) {
    auto back = read_session_state(session_state_json(*state));
    // The records themselves are compared here, so a field lost in writing shows up as a
    // difference.
    if (!back || *back != *state) __builtin_trap();
  }
  (void)ReceivedKeyPackage::from_json(text);
  // What is written back must read back the same.
  if (auto outbox = OutboxRecord::from_json(text)) {
    auto back = OutboxRecord::from_json(outbox->to_json());
    // Compares the written texts rather than the records, so writing has to be stable after one
    // pass. A field that the writer leaves out would be absent from both texts and go unnoticed.
    // The null test comes first because back is dereferenced next.
    if (!back || back->to_json() != outbox->to_json()) __builtin_trap();
  }
  if (auto capable = EncryptionCapableEntry::from_json(text)) {
    auto back = EncryptionCapableEntry::from_json(capable->to_json());
    if (!back || back->to_json() != capable->to_json()) __builtin_trap();
  }
  if (auto pending = PendingMessageRecord::from_json(text)) {
    auto back = PendingMessageRecord::from_json(pending->to_json());
    if (!back || back->to_json() != pending->to_json()) __builtin_trap();
  }
  (void)read_dedup_seen_record(text);
  (void)read_legacy_pending_queue(text);
  if (auto caps = read_peer_capabilities(text)) {
    // The writer is a member but the reader is a free function; the two have to change together.
    auto back = read_peer_capabilities(caps->to_json());
    if (!back || *back != *caps) __builtin_trap();
  }
  if (auto lifecycle = WelcomeLifecycleRecord::from_json(text)) {
    auto back = WelcomeLifecycleRecord::from_json(lifecycle->to_json());
    if (!back || back->to_json() != lifecycle->to_json()) __builtin_trap();
  }
  if (auto received = ReceivedHandoverRecord::from_json(text)) {
    auto back = ReceivedHandoverRecord::from_json(received->to_json());
    if (!back || back->to_json() != received->to_json()) __builtin_trap();
  }
  if (auto group = GroupHandoverRecord::from_json(text)) {
    auto back = GroupHandoverRecord::from_json(group->to_json());
    if (!back || back->to_json() != group->to_json()) __builtin_trap();
  }
  if (auto outcome = OutcomeHandoverRecord::from_json(text)) {
    auto back = OutcomeHandoverRecord::from_json(outcome->to_json());
    if (!back || back->to_json() != outcome->to_json()) __builtin_trap();
  }
  if (auto file = FileHandoverRecord::from_json(text)) {
    auto back = FileHandoverRecord::from_json(file->to_json());
    if (!back || back->to_json() != file->to_json()) __builtin_trap();
  }
  if (auto ended = MediaOutcomeHandoverRecord::from_json(text)) {
    auto back = MediaOutcomeHandoverRecord::from_json(ended->to_json());
    if (!back || back->to_json() != ended->to_json()) __builtin_trap();
  }
  if (auto inbound = InboundTransferRecord::from_json(text)) {
    auto back = InboundTransferRecord::from_json(inbound->to_json());
    // Uses the record's own comparison, unlike the handover records above, which are matched by
    // their text.
    if (!back || *back != *inbound) __builtin_trap();
  }
  return 0;
}
