/*
 * Plain records for secure sessions, the sending of welcomes and connection requests, each naming
 * its tag in kKind and listing its members through fields. ProtocolEvent keeps a record in its raw
 * storage, so a member added here must leave the record within kStorageSize and movable without
 * throwing; both are checked at compile time. The redacting writer then treats the members by the
 * names that fields gives them.
 */
#pragma once

// Protocol events: secure sessions, welcomes and connection requests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "core/transport_error_code.h"
#include "protocol_api/event/event_kind.h"

namespace kestrane::protocol::event {

struct SecureSessionEstablished {
  static constexpr EventKind kKind = EventKind::SecureSessionEstablished;
  std::string peer_id;
  // Prints in full, unlike peer_id, because group_id is not among the masked names.
  std::string group_id;
  bool is_session = false;
  bool initiated_by_local = false;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
    v("group_id", s.group_id);
    v("is_session", s.is_session);
    v("initiated_by_local", s.initiated_by_local);
  }
};

struct SecureSessionFailed {
  static constexpr EventKind kKind = EventKind::SecureSessionFailed;
  std::string peer_id;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
    v("reason", s.reason);
  }
};

// Both stage and detail are free text that prints unmasked; only peer_id is hidden, so an
// identifier written into detail would show.
struct ConvergenceDiag {
  static constexpr EventKind kKind = EventKind::ConvergenceDiag;
  std::string stage;
  std::string peer_id;
  std::string detail;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("stage", s.stage);
    v("peer_id", s.peer_id);
    v("detail", s.detail);
  }
};

// The attempt, success and failure records share peer_id, message_id, group_id and attempt, so a
// reader can match an outcome to its attempt.
struct WelcomeSendAttempted {
  static constexpr EventKind kKind = EventKind::WelcomeSendAttempted;
  std::string peer_id;
  std::string message_id;
  std::string group_id;
  std::uint32_t attempt = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
    v("message_id", s.message_id);
    v("group_id", s.group_id);
    v("attempt", s.attempt);
  }
};

struct WelcomeSendSucceeded {
  static constexpr EventKind kKind = EventKind::WelcomeSendSucceeded;
  std::string peer_id;
  std::string message_id;
  std::string group_id;
  std::uint32_t attempt = 0;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
    v("message_id", s.message_id);
    v("group_id", s.group_id);
    v("attempt", s.attempt);
  }
};

// Adds the cause and the retry outlook to the shared welcome members. Nothing here ties retryable
// to next_retry_at, so a builder must keep the two consistent.
struct WelcomeSendFailed {
  static constexpr EventKind kKind = EventKind::WelcomeSendFailed;
  std::string peer_id;
  std::string message_id;
  std::string group_id;
  std::uint32_t attempt = 0;
  // Starts at zero, which prints as TransportUnavailable; a code left unset therefore looks like a
  // real cause.
  core::TransportErrorCode reason_code{};
  std::optional<std::string> transport_error;
  bool retryable = false;
  // A time of 1500 prints as Some(1500), no time as None.
  std::optional<std::int64_t> next_retry_at;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
    v("message_id", s.message_id);
    v("group_id", s.group_id);
    v("attempt", s.attempt);
    v("reason_code", s.reason_code);
    v("transport_error", s.transport_error);
    v("retryable", s.retryable);
    v("next_retry_at", s.next_retry_at);
  }
};

// Carries no group_id and no retry members, so it is matched to earlier attempts by peer_id and
// message_id.
struct WelcomeSendExpired {
  static constexpr EventKind kKind = EventKind::WelcomeSendExpired;
  std::string peer_id;
  std::string message_id;
  std::uint32_t attempt = 0;
  core::TransportErrorCode reason_code{};

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("peer_id", s.peer_id);
    v("message_id", s.message_id);
    v("attempt", s.attempt);
    v("reason_code", s.reason_code);
  }
};

struct ConnectionRequestReceived {
  static constexpr EventKind kKind = EventKind::ConnectionRequestReceived;
  std::string sender;
  std::string sender_name;
  std::int64_t timestamp = 0;
  // The diagnostic text shows has_key_package: true or false in place of the bytes; a present but
  // empty package still counts as true.
  std::optional<base::Bytes> key_package;
  // Handled like key_package, as has_initial_message, so neither the text nor its length shows.
  std::optional<std::string> initial_message;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("sender", s.sender);
    v("sender_name", s.sender_name);
    v("timestamp", s.timestamp);
    v("key_package", s.key_package);
    v("initial_message", s.initial_message);
  }
};

// The recipient is masked, but message_id and reason print in full.
struct ConnectionRequestUndeliverable {
  static constexpr EventKind kKind = EventKind::ConnectionRequestUndeliverable;
  std::string recipient;
  std::string message_id;
  std::string reason;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("recipient", s.recipient);
    v("message_id", s.message_id);
    v("reason", s.reason);
  }
};

// Both accepted_by and accepted_by_name are masked, so the diagnostic text keeps only the time and
// whether a key package came along.
struct ConnectionAccepted {
  static constexpr EventKind kKind = EventKind::ConnectionAccepted;
  std::string accepted_by;
  std::string accepted_by_name;
  std::int64_t timestamp = 0;
  std::optional<base::Bytes> key_package;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("accepted_by", s.accepted_by);
    v("accepted_by_name", s.accepted_by_name);
    v("timestamp", s.timestamp);
    v("key_package", s.key_package);
  }
};

struct ConnectionRejected {
  static constexpr EventKind kKind = EventKind::ConnectionRejected;
  std::string rejected_by;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("rejected_by", s.rejected_by);
  }
};

// Like ConnectionRejected, it holds a single masked identifier, so the diagnostic text tells what
// happened but not who did it.
struct ConnectionRequestCancelled {
  static constexpr EventKind kKind = EventKind::ConnectionRequestCancelled;
  std::string cancelled_by;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("cancelled_by", s.cancelled_by);
  }
};

}  // namespace kestrane::protocol::event
