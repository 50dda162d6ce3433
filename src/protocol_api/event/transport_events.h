/*
 * Defines plain value types, each pairing an event kind constant with the payload for that kind.
 * The static fields template in each type passes the payload to a caller's visitor, one name and
 * one member reference at a time, so generic code can walk an event without knowing its layout.
 * The structs share no state and check nothing, so the code that fills one in answers for its
 * values.
 */
#pragma once

// Protocol events: transports, neighbours and the router's choices.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol_api/event/event_enums.h"
#include "protocol_api/event/event_kind.h"

namespace kestrane::protocol::event {

struct TransportSwitched {
  static constexpr EventKind kKind = EventKind::TransportSwitched;
  std::optional<std::string> from;
  std::string to;
  std::string reason;

  // S is deduced from the argument, so a const event gives the visitor const references and a
  // mutable one gives references it can write through. The visitor is called as an lvalue each
  // time, so it can keep state between members, which it meets in the order written here.
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("from", s.from);
    v("to", s.to);
    v("reason", s.reason);
  }
};

struct NeighborDiscovered {
  static constexpr EventKind kKind = EventKind::NeighborDiscovered;
  std::string peer_id;
  std::string transport;
  // Signed, so negative readings fit; an empty optional keeps "no reading" apart from a reading of
  // 0.
  std::optional<std::int16_t> rssi;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
    v("transport", s.transport);
    v("rssi", s.rssi);
  }
};

struct NeighborLost {
  static constexpr EventKind kKind = EventKind::NeighborLost;
  std::string peer_id;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
  }
};

struct NetworkMetrics {
  static constexpr EventKind kKind = EventKind::NetworkMetrics;
  std::uint64_t neighbor_count = 0;
  std::uint64_t relay_count = 0;
  float delivery_ratio = 0;
  std::uint64_t avg_latency_ms = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("neighbor_count", s.neighbor_count);
    v("relay_count", s.relay_count);
    v("delivery_ratio", s.delivery_ratio);
    v("avg_latency_ms", s.avg_latency_ms);
  }
};

struct FragmentAssemblyEvicted {
  static constexpr EventKind kKind = EventKind::FragmentAssemblyEvicted;
  std::string message_id;
  // The type admits 0 to 255; nothing here holds it to 100.
  std::uint8_t completion_percent = 0;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("message_id", s.message_id);
    v("completion_percent", s.completion_percent);
    v("reason", s.reason);
  }
};

struct DorsScoreUpdated {
  static constexpr EventKind kKind = EventKind::DorsScoreUpdated;
  // A vector of pairs keeps the order in which scores were added and would also keep a repeated
  // name.
  std::vector<std::pair<std::string, float>> scores;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("scores", s.scores);
  }
};

struct DorsTransportSelected {
  static constexpr EventKind kKind = EventKind::DorsTransportSelected;
  std::optional<std::string> from;
  std::string transport;
  // The braces value-initialise the enum, so an event whose code was never set holds the zero
  // value rather than an indeterminate one.
  DorsReasonCode reason_code{};
  float score = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("from", s.from);
    v("transport", s.transport);
    v("reason_code", s.reason_code);
    v("score", s.score);
  }
};

struct DorsTransportSwitched {
  static constexpr EventKind kKind = EventKind::DorsTransportSwitched;
  std::optional<std::string> from;
  std::string to;
  DorsReasonCode reason_code{};
  std::optional<std::string> reason_detail;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("from", s.from);
    v("to", s.to);
    v("reason_code", s.reason_code);
    v("reason_detail", s.reason_detail);
  }
};

struct DorsEscalationTriggered {
  static constexpr EventKind kKind = EventKind::DorsEscalationTriggered;
  DorsEscalationPhase phase{};
  std::string from;
  std::string to;
  DorsEscalationReason reason_code{};
  std::optional<std::string> reason_detail;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("phase", s.phase);
    v("from", s.from);
    v("to", s.to);
    v("reason_code", s.reason_code);
    v("reason_detail", s.reason_detail);
  }
};

}  // namespace kestrane::protocol::event
