#pragma once

// The closed catalogue of protocol-state key types, and which of them are
// sealed before they reach a store.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrane::persistence {

inline constexpr const char* kStorageLogTarget = "kestrane::protocol::storage";

inline constexpr std::array<std::string_view, 34> kProtocolStateKeyTypes = {
    "pending_messages",      "pending_message_entries", "pending_decrypt_entries",
    "custody_entries",       "outbox",                  "media_descriptors",
    "peer_key_packages",     "peer_capabilities",       "session_states",
    "welcome_lifecycles",    "blocked_users",           "both_create_awaiting_decrypt",
    "lamport_clock",         "dedup_seen_ids",          "nostr_watermark",
    "nostr_key_package_slots", "nostr_discovery_claim", "protocol_state_adoption",
    "data_docs",             "data_delta_log",          "data_spaces",
    "data_sync",             "data_doc_meta",
    // Events the host must still be handed (handover_records.h).
    "handover_received",     "handover_outcomes",
    // Inbound file transfers under way (inbound_transfer_records.h).
    "inbound_transfers",
    // Group messages the host must still be handed (handover_records.h).
    "handover_group_received",
    // Group-space frames taken in, for their copies (groups/group_space_intake.h).
    "group_space_frames",
    // Received files and transfer outcomes the host must still be handed (handover_records.h).
    "handover_files", "handover_file_pieces", "handover_media_outcomes",
    // Group-space frames sent, until every copy is acknowledged (groups/group_space_sends.h).
    "group_space_sends",
    // The spacing of a pair's starts after its messages stopped opening
    // (session/unreadable_restart_records.h).
    "session_restarts",
    // The peers the host asked for a session with (session/chosen_peers.h).
    "chosen_peers"};

// The catalogue index of a key type, or this for one it does not name.
inline constexpr std::uint8_t kUnknownCategory = 255;
inline constexpr std::uint64_t kSealedCategoryMask = 0x7DA07F | 0x1800000 | 0x2000000 | 0x4000000 | 0x8000000 |
                                                     0x10000000 | 0x20000000 | 0x40000000 | 0x80000000 |
                                                     0x200000000;
static_assert(kProtocolStateKeyTypes.size() <= 64, "the sealed mask holds one bit per key type");

// The largest plaintext value, and the largest sealed one.
inline constexpr std::size_t kRecordValueLimit = 4'194'304;
inline constexpr std::size_t kSealedRecordValueLimit = kRecordValueLimit + 32;

inline constexpr std::string_view kCurrentKeyId = "current";

// Whole-text comparison: no prefix, case-folding or trimming.
std::uint8_t classify_protocol_state_key_type(std::string_view key_type);
bool is_sealed_category(std::uint8_t category);

}  // namespace kestrane::persistence
