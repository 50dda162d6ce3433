#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "protocol_api/event/event_kind.h"
#include "protocol_api/event/event_kind_list.h"

namespace kestrane::protocol {

// Everything the protocol reports outward. An event owns all of its data;
// copying it is a full deep copy.
//
// The kind sits in raw storage beside its tag, so that this header needs the
// kinds by name only: a file sees the definitions of the kinds it builds or
// reads, and only the few that walk every kind (protocol_event_visit.h) see
// them all.
class ProtocolEvent {
 public:
  // Room for the largest kind. Building a kind that outgrows it fails to
  // compile where it is built.
  static constexpr std::size_t kStorageSize = 1056;
  static constexpr std::size_t kStorageAlign = alignof(std::max_align_t);

  // Built from one of its kinds, copied or moved into place.
  template <class E>
    requires is_event_kind<std::remove_cvref_t<E>>
  ProtocolEvent(E&& e) : kind_(std::remove_cvref_t<E>::kKind) {
    using Kind = std::remove_cvref_t<E>;
    static_assert(sizeof(Kind) <= kStorageSize && alignof(Kind) <= kStorageAlign,
                  "an event kind outgrew ProtocolEvent::kStorageSize");
    ::new (static_cast<void*>(storage_)) Kind(std::forward<E>(e));
  }

  // Copying, moving and destroying walk every kind; they are compiled once,
  // in protocol_event_copy.cpp, rather than in every user of this header.
  ProtocolEvent(const ProtocolEvent&);
  ProtocolEvent(ProtocolEvent&&) noexcept;
  ProtocolEvent& operator=(const ProtocolEvent&);
  ProtocolEvent& operator=(ProtocolEvent&&) noexcept;
  ~ProtocolEvent();

  EventKind kind() const { return kind_; }
  std::string_view json_type() const { return event_json_type(kind()); }
  std::string_view telemetry_name() const { return event_telemetry_name(kind()); }

  // The event as kind E, or null when it is another kind.
  template <class E>
    requires is_event_kind<E>
  const E* get() const {
    return kind_ == E::kKind ? std::launder(reinterpret_cast<const E*>(storage_)) : nullptr;
  }
  template <class E>
    requires is_event_kind<E>
  E* get() {
    return kind_ == E::kKind ? std::launder(reinterpret_cast<E*>(storage_)) : nullptr;
  }

  // The deep copy handed to each receiver.
  ProtocolEvent clone() const { return *this; }

  // The diagnostic text: the debug form with identifiers, contents and user
  // texts redacted. The only form of an event that may go to a log.
  void write_redacted(std::string& out) const;
  std::string redacted() const {
    std::string s;
    write_redacted(s);
    return s;
  }

 private:
  void destroy() noexcept;
  void move_from(ProtocolEvent& other) noexcept;

  EventKind kind_;
  alignas(kStorageAlign) std::byte storage_[kStorageSize];
};

}  // namespace kestrane::protocol
