/*
 * Gives tests a valid configuration, a started handle with MLS and its Internet link up, and a way
 * to watch host events. Events arrive through one callback table and go to a single process-wide
 * handler, which set_event_handler replaces.
 */
#include "handle_fixture.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "ffi/byte_buffer.h"

namespace kestrane::ffi::testing {
namespace {

std::function<void(std::uint64_t, const std::string&)> g_handler;

void on_event(uint64_t handle, KestraneByteBuffer json, void*, KestraneCallStatus* status) {
  std::string text(reinterpret_cast<const char*>(json.data), json.len);
  // Released before the handler runs, since the text is already copied and a throwing handler
  // would otherwise skip the release.
  buffer_release(json);
  try {
    if (g_handler) g_handler(handle, text);
  } catch (const std::exception& e) {
    status->code = 2;
    status->error_buf = buffer_from(std::string_view(e.what()));
  }
}

const KestraneVTableEventCallback kTable = {[](uint64_t) {}, [](uint64_t h) { return h; }, on_event};

}  // namespace

FfiConfig valid_config() {
  FfiConfig c;
  c.app_id = "com.example.chat";
  c.user_id = "alice";
  c.enable_internet = true;
  c.initial_ttl = 8;
  c.max_pending_per_peer = 32;
  c.max_pending_global = 256;
  c.pending_ttl_ms = 60'000;
  c.pending_overflow_policy = OverflowPolicy::DropOldest;
  c.max_group_members = 64;
  return c;
}

void set_event_handler(std::function<void(std::uint64_t, const std::string&)> handler) {
  // The handler is in place before the table is installed, so the first callback already finds it.
  // An empty function makes on_event drop the events.
  g_handler = std::move(handler);
  hostbind_kestrane_hostbind_fn_init_callback_vtable_eventcallback(&kTable);
}

StartedHandle start_mls_handle(const FfiConfig& config, const std::string& dir, std::shared_ptr<base::Env> env) {
  auto h = Kestrane::construct_new(config, std::move(env));
  if (!h) throw std::runtime_error(h.error().display());
  // The fixed key lets a second handle on the same directory open the stores with the same key.
  if (auto up = (*h)->initialize_mls_with_file_stores(dir + "/mls", dir + "/state", base::Bytes(32, 0x47)); !up)
    throw std::runtime_error(up.error().display());
  if (!(*h)->start() || !(*h)->internet_status_changed(true)) throw std::runtime_error("start");
  // Read before the return statement moves the handle out of the result.
  std::string address = (*h)->local_address().value();
  return {std::move(*h), std::move(address)};
}

}  // namespace kestrane::ffi::testing
