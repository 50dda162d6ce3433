/*
 * Defines the data layer's events as plain structs that describe themselves. Each names its
 * EventKind in kKind and lists its members in a static fields(), which calls a visitor once per
 * member with the name and the member itself, in declaration order. Generic code can thus walk an
 * event without knowing its members, and one left out of fields() stays invisible to it.
 */
#pragma once

// Protocol events: the data layer.

#include <cstdint>
#include <string>

#include "protocol_api/event/event_enums.h"
#include "protocol_api/event/event_kind.h"

namespace kestrane::protocol::event {

struct DataChanged {
  static constexpr EventKind kKind = EventKind::DataChanged;
  std::string space_id;
  std::string doc_id;
  std::uint64_t delta_bytes = 0;
  DocChangedBy by{};

  // S is deduced, so a const event hands the visitor const references and a mutable one hands it
  // writable references. The visitor is called repeatedly and so is not forwarded; it must accept
  // strings, integers and the enum here.
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("doc_id", s.doc_id);
    v("delta_bytes", s.delta_bytes);
    v("by", s.by);
  }
};

struct DataDocRemoved {
  static constexpr EventKind kKind = EventKind::DataDocRemoved;
  std::string space_id;
  std::string doc_id;
  DocRemovedBy by{};

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("doc_id", s.doc_id);
    // Same name as in DataChanged but another enum type, so a visitor serving both events must
    // accept either.
    v("by", s.by);
  }
};

struct DataDocSizeWarning {
  static constexpr EventKind kKind = EventKind::DataDocSizeWarning;
  std::string space_id;
  std::string doc_id;
  std::uint64_t compacted_bytes = 0;
  std::uint64_t cap_bytes = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("doc_id", s.doc_id);
    v("compacted_bytes", s.compacted_bytes);
    v("cap_bytes", s.cap_bytes);
  }
};

struct DataAttachmentRequested {
  static constexpr EventKind kKind = EventKind::DataAttachmentRequested;
  std::string space_id;
  std::string peer_id;
  std::string hash;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("peer_id", s.peer_id);
    v("hash", s.hash);
  }
};

struct DataAttachmentReceived {
  static constexpr EventKind kKind = EventKind::DataAttachmentReceived;
  std::string space_id;
  std::string peer_id;
  std::string hash;
  std::string data;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("peer_id", s.peer_id);
    v("hash", s.hash);
    // Handed over as an lvalue; a visitor taking it by value copies the whole string.
    v("data", s.data);
  }
};

struct DataAttachmentUnavailable {
  static constexpr EventKind kKind = EventKind::DataAttachmentUnavailable;
  std::string space_id;
  std::string peer_id;
  std::string hash;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("peer_id", s.peer_id);
    v("hash", s.hash);
    v("reason", s.reason);
  }
};

struct DataDocUnsyncable {
  static constexpr EventKind kKind = EventKind::DataDocUnsyncable;
  std::string space_id;
  std::string doc_id;
  std::uint64_t bytes = 0;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("space_id", s.space_id);
    v("doc_id", s.doc_id);
    // The size is named bytes here, not compacted_bytes as in DataDocSizeWarning, so a visitor
    // matching by name must treat them separately.
    v("bytes", s.bytes);
    v("reason", s.reason);
  }
};

}  // namespace kestrane::protocol::event
