#pragma once

// The fixed orders in which queued and restored records are acted on. Each
// sort is stable, works in place on a list the caller owns and does nothing
// else; the caller decides what to keep afterwards. Keys are read through a
// projection that defaults to the record's own field, so a caller whose
// record names a field differently passes its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/message_id.h"
#include "core/transport_type.h"

namespace kestrane::reliability {

namespace order_keys {
struct LastSentAt {
  template <class T>
  auto operator()(const T& e) const {
    return e.last_sent_at;
  }
};
struct QueuedAt {
  template <class T>
  auto operator()(const T& e) const {
    return e.queued_at;
  }
};
struct AcceptedAtMs {
  template <class T>
  auto operator()(const T& e) const {
    return e.accepted_at_ms;
  }
};
struct FirstReceivedAtMs {
  template <class T>
  auto operator()(const T& e) const {
    return e.first_received_at_ms;
  }
};
struct HeldMessageId {
  template <class T>
  auto operator()(const T& e) const {
    return e.message.id;
  }
};
struct MessageIdField {
  template <class T>
  auto operator()(const T& e) const {
    return e.message_id;
  }
};
struct MessageIdText {
  template <class T>
  std::string operator()(const T& e) const {
    return core::display_message_id(e.message_id);
  }
};
struct PairFirst {
  template <class T>
  auto operator()(const T& e) const {
    return e.first;
  }
};
}  // namespace order_keys

// Where transports rank whenever two are put in order: Internet, Wi-Fi
// Direct, BLE, Reticulum, Nostr, then anything else.
inline int transport_rank(core::TransportType kind) {
  switch (kind) {
    case core::TransportType::Internet: return 0;
    case core::TransportType::WifiDirect: return 1;
    case core::TransportType::Ble: return 2;
    case core::TransportType::Reticulum: return 3;
    case core::TransportType::Nostr: return 4;
  }
  return 5;
}

// R1: most recently sent first; equal times keep their read order.
template <class T, class Time = order_keys::LastSentAt>
void sort_restored_outbox(std::vector<T>& list, Time last_sent_at = {}) {
  std::stable_sort(list.begin(), list.end(),
                   [&](const T& a, const T& b) { return last_sent_at(b) < last_sent_at(a); });
}

// R2: most recently queued first; equal times keep their read order.
template <class T, class Time = order_keys::QueuedAt>
void sort_restored_media_descriptors(std::vector<T>& list, Time queued_at = {}) {
  std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return queued_at(b) < queued_at(a); });
}

// Oldest first, then the smaller id (the 16 bytes, which orders as the text does).
template <class T, class Time, class Id>
void sort_oldest_first_by_id(std::vector<T>& list, Time time, Id id) {
  std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) {
    const auto ta = time(a);
    const auto tb = time(b);
    if (ta != tb) return ta < tb;
    return id(a) < id(b);
  });
}

// R3: oldest custody first, then the held message's id.
template <class T, class Time = order_keys::AcceptedAtMs, class Id = order_keys::HeldMessageId>
void sort_restored_custody(std::vector<T>& list, Time accepted_at_ms = {}, Id id = {}) {
  sort_oldest_first_by_id(list, accepted_at_ms, id);
}

// R4: one peer's restored pending messages, oldest first, then by id.
template <class T, class Time = order_keys::QueuedAt, class Id = order_keys::MessageIdField>
void sort_restored_pending_messages(std::vector<T>& list, Time queued_at = {}, Id id = {}) {
  sort_oldest_first_by_id(list, queued_at, id);
}

// R5: restored pending-decryption entries, first received first, then by id.
template <class T, class Time = order_keys::FirstReceivedAtMs, class Id = order_keys::HeldMessageId>
void sort_restored_pending_decrypt(std::vector<T>& list, Time first_received_at_ms = {}, Id id = {}) {
  sort_oldest_first_by_id(list, first_received_at_ms, id);
}

// R6: a peer's queue after a flush, in the order of the id texts captured
// when the flush took it; messages not in the list follow in their own order.
template <class T, class IdText = order_keys::MessageIdText>
void sort_pending_by_position(std::vector<T>& list, const std::vector<std::string>& positions, IdText id_text = {}) {
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) first.try_emplace(positions[i], i);
  std::vector<std::pair<std::size_t, T>> keyed;
  keyed.reserve(list.size());
  for (T& e : list) {
    auto it = first.find(id_text(e));
    keyed.emplace_back(it == first.end() ? positions.size() : it->second, std::move(e));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) list[i] = std::move(keyed[i].second);
}

// A neighbour that could carry a frame, scored by its signal.
struct FanoutCandidate {
  std::string_view peer_id;
  std::uint8_t score = 0;
};

// R7: the higher score first; equal scores by the hash of (message id,
// neighbour, local user), so the order among them is fixed per message and
// device but differs between messages.
void order_fanout_neighbors(std::vector<FanoutCandidate>& list, std::string_view message_id_text,
                            std::string_view local_user_id);

// R8: per-transport entries in transport rank order.
template <class T, class Kind = order_keys::PairFirst>
void sort_transport_metrics(std::vector<T>& list, Kind kind = {}) {
  std::stable_sort(list.begin(), list.end(),
                   [&](const T& a, const T& b) { return transport_rank(kind(a)) < transport_rank(kind(b)); });
}

// Where R9 found the oldest queued message.
struct PendingSlot {
  std::string peer_id;
  std::size_t index = 0;

  bool operator==(const PendingSlot&) const = default;
};

// R9: the message queued longest ago across every peer's queue (then the
// smaller id; then the first met), or nothing when no peer has one.
template <class Queues, class Time = order_keys::QueuedAt, class Id = order_keys::MessageIdField>
std::optional<PendingSlot> find_oldest_pending_session_message(const Queues& queues, Time queued_at = {},
                                                               Id id = {}) {
  const typename Queues::mapped_type::value_type* best = nullptr;
  std::optional<PendingSlot> slot;
  for (const auto& [peer, queue] : queues) {
    for (std::size_t i = 0; i < queue.size(); ++i) {
      const auto& m = queue[i];
      if (best) {
        const auto tb = queued_at(*best);
        const auto tm = queued_at(m);
        if (!(tm < tb) && !(tm == tb && id(m) < id(*best))) continue;
      }
      best = &m;
      slot = PendingSlot{peer, i};
    }
  }
  return slot;
}

}  // namespace kestrane::reliability
