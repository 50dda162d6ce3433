// The handle's peer signals and connection-request methods: each hands its
// arguments unchanged to the signals module under the inner lock, and returns the id of the control message it sent.

#include <source_location>
#include <utility>

#include "ffi/kestrane_handle.h"
#include "ffi/protocol_error_mapping.h"
#include "ffi/rich_options.h"
#include "signals/signals_module.h"

namespace kestrane::ffi {
namespace {

// Common path of the signal methods: take the inner lock, find the signals module, run send on it
// and turn the resulting id into its display form. The guard lives until the return, so send runs
// with the lock held. A failure is the lock's own error, an internal error for a missing module,
// or the module's error after lower_send_error.
template <class Send>
std::expected<std::string, FfiError> send_control(Kestrane& handle, Send send, std::source_location site) {
  // The site comes from the public method, so the lock is told about that method and not about
  // this helper.
  auto inner = handle.lock_inner(site);
  if (!inner) return std::unexpected(std::move(inner.error()));
  signals::SignalsModule* module = handle.signals();
  // The module pointer is fetched only once the lock is held, and null ends the call before send
  // could dereference it.
  if (module == nullptr) return std::unexpected(FfiError::internal("peer signals are not wired into this handle"));
  auto id = send(*module);
  if (!id) return std::unexpected(lower_send_error(std::move(id.error())));
  return core::display_message_id(*id);
}

}  // namespace

// The lambda may capture the parameters by reference because send_control runs it before
// returning, while they are still alive in this frame. If sending were ever deferred, the captures
// would have to own their values.
std::expected<std::string, FfiError> Kestrane::send_read_receipt(std::string recipient,
                                                                 std::vector<std::string> message_ids) {
  // std::source_location::current() is evaluated in this body and so names this method; evaluated
  // inside send_control, it would give the same place for every signal.
  return send_control(
      *this,
      [&](signals::SignalsModule& s) {
        return s.send_read_receipt(recipient, message_ids);
      },
      std::source_location::current());
}

std::expected<std::string, FfiError> Kestrane::send_typing_indicator(std::string recipient, std::string conversation_id,
                                                                     bool is_typing) {
  return send_control(
      *this,
      [&](signals::SignalsModule& s) {
        return s.send_typing_indicator(recipient, conversation_id, is_typing);
      },
      std::source_location::current());
}

std::expected<std::string, FfiError> Kestrane::send_presence_update(std::string recipient, PresenceStatus status) {
  return send_control(
      *this,
      [&](signals::SignalsModule& s) {
        // The module takes the core enumeration, so the status is converted here; a value that
        // core_presence does not know goes out as Online.
        return s.send_presence_update(recipient, core_presence(status));
      },
      std::source_location::current());
}

// The key package and the initial message are optional, and nothing here replaces an absent one
// with an empty value.
std::expected<std::string, FfiError> Kestrane::send_connection_request(std::string recipient, std::string sender_name,
                                                                       std::optional<base::Bytes> key_package,
                                                                       std::optional<std::string> initial_message) {
  return send_control(
      *this,
      [&](signals::SignalsModule& s) {
        return s.send_connection_request(recipient, sender_name, key_package, initial_message);
      },
      std::source_location::current());
}

std::expected<std::string, FfiError> Kestrane::accept_connection_request(std::string user_id, std::string display_name,
                                                                         std::optional<base::Bytes> key_package) {
  return send_control(
      *this,
      [&](signals::SignalsModule& s) {
        return s.accept_connection_request(user_id, display_name, key_package);
      },
      std::source_location::current());
}

// Whether a matching request exists is not checked here; a refusal has to come from the module and
// reaches the caller as its lowered error.
std::expected<std::string, FfiError> Kestrane::cancel_connection_request(std::string user_id) {
  return send_control(
      *this,
      [&](signals::SignalsModule& s) {
        return s.cancel_connection_request(user_id);
      },
      std::source_location::current());
}

std::expected<std::string, FfiError> Kestrane::reject_connection_request(std::string user_id) {
  return send_control(
      *this,
      [&](signals::SignalsModule& s) {
        return s.reject_connection_request(user_id);
      },
      std::source_location::current());
}

}  // namespace kestrane::ffi
