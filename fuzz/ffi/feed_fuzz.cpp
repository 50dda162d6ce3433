// Bytes from a link, as the host hands them to the handle's inbound feeds:
// byte 0 picks the feed and the sender, the rest is the frame or fragment.
// Whatever arrives, the feed answers with success or an error value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/fake_env.h"
#include "ffi/kestrane_handle.h"

using namespace kestrane;
using namespace kestrane::ffi;

namespace {

Kestrane& handle() {
  static ObjectRef<Kestrane> h = [] {
    FfiConfig c;
    c.app_id = "com.example.chat";
    c.user_id = "alice";
    c.enable_internet = true;
    c.enable_reticulum = true;
    c.enable_ble = true;
    c.enable_wifi_direct = true;
    c.initial_ttl = 8;
    c.max_pending_per_peer = 32;
    c.max_pending_global = 256;
    c.pending_ttl_ms = 60'000;
    c.pending_overflow_policy = OverflowPolicy::DropOldest;
    c.max_group_members = 64;
    auto made = Kestrane::construct_new(std::move(c), std::make_shared<base::FakeEnv>());
    if (!made) __builtin_trap();
    ObjectRef<Kestrane> ref = std::move(*made);
    (void)ref->start();
    (void)ref->internet_status_changed(true);
    (void)ref->wifi_direct_status_changed(true);
    (void)ref->ble_peer_discovered("bob", -50);
    return ref;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Kestrane& k = handle();
  const std::string sender = (data[0] & 0x10) ? "bob" : "";
  base::Bytes rest(data + 1, data + size);
  switch (data[0] % 4) {
    case 0: (void)k.internet_message_received(sender, std::move(rest)); break;
    case 1: (void)k.reticulum_message_received(sender, std::move(rest)); break;
    case 2: (void)k.wifi_direct_message_received(sender, std::move(rest)); break;
    default: (void)k.ble_fragment_received("bob", std::move(rest)); break;
  }
  // Keep the event queue and outbound queues from growing across runs.
  while (k.poll_event()) {
  }
  while (k.ble_get_next_fragment()) {
  }
  return 0;
}
