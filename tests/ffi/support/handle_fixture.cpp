#include "handle_fixture.h"

#include <exception>

#include "ffi/byte_buffer.h"

namespace kestrane::ffi::testing {
namespace {

std::function<void(std::uint64_t, const std::string&)> g_handler;

void on_event(uint64_t handle, KestraneByteBuffer json, void*, KestraneCallStatus* status) {
  std::string text(reinterpret_cast<const char*>(json.data), json.len);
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
  g_handler = std::move(handler);
  hostbind_kestrane_hostbind_fn_init_callback_vtable_eventcallback(&kTable);
}

}  // namespace kestrane::ffi::testing
