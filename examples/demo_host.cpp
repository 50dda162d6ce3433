// The demo host: a program that uses Kestrane the way an app does, through the
// public C header alone. It builds two handles from a configuration record,
// registers the event callback, starts them, ticks `process` and prints every
// event it receives, pushed through the callback and pulled with poll_event.
#include <kestrane/kestrane.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// ------------------------------------------------------------ values in buffers

class Encoder {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 7; i >= 0; --i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void string(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  // Hands the bytes to the library in a buffer of its own.
  KestraneByteBuffer buffer() const {
    KestraneCallStatus status{};
    KestraneHostBytes bytes{static_cast<std::int32_t>(out_.size()), out_.data()};
    return ffi_kestrane_hostbind_bytebuffer_from_bytes(bytes, &status);
  }

 private:
  std::vector<std::uint8_t> out_;
};

std::string text_of(const KestraneByteBuffer& b, std::size_t from = 0) {
  return std::string(reinterpret_cast<const char*>(b.data) + from, b.len - from);
}

void release(KestraneByteBuffer b) {
  KestraneCallStatus status{};
  ffi_kestrane_hostbind_bytebuffer_free(b, &status);
}

// The message of a failed call; releases its buffer.
std::string failure(KestraneCallStatus& status) {
  std::string text = status.code == KESTRANE_CALL_ERROR && status.error_buf.len >= 8 ? text_of(status.error_buf, 8)
                                                                                      : text_of(status.error_buf);
  release(status.error_buf);
  status = KestraneCallStatus{};
  return text;
}

// The configuration record, field by field in its declared order.
KestraneByteBuffer configuration(const std::string& user_id) {
  Encoder e;
  e.string("com.example.demo");  // app_id
  e.string(user_id);             // user_id
  e.boolean(true);               // enable_ble
  e.boolean(false);              // enable_wifi_direct
  e.boolean(true);               // enable_internet
  e.boolean(false);              // enable_reticulum
  e.boolean(false);              // enable_nostr
  e.boolean(false);              // prefer_internet
  e.u8(8);                       // initial_ttl
  e.boolean(false);              // encryption_enabled
  e.boolean(false);              // proactive_key_exchange
  e.boolean(false);              // queue_until_session
  e.boolean(false);              // require_encryption
  e.u64(32);                     // max_pending_per_peer
  e.u64(256);                    // max_pending_global
  e.u64(60'000);                 // pending_ttl_ms
  e.u32(KESTRANE_OVERFLOW_POLICY_DROP_OLDEST);  // pending_overflow_policy
  e.boolean(false);              // park_unreachable
  e.u32(64);                     // max_group_members
  for (int i = 0; i < 11; ++i) e.boolean(false);  // group, identity, wire, Nostr, envelope, rich, strict
  e.u8(0);                       // mesh_relay: the defaults
  e.u8(0);                       // custody: the defaults
  e.boolean(false);              // data_layer_enabled
  e.boolean(false);              // enforce_control_freshness
  return e.buffer();
}

// ------------------------------------------------------------ the event callback

const char* const kNames[] = {"?", "alice", "bob"};

void on_event(std::uint64_t handle, KestraneByteBuffer event_json, void*, KestraneCallStatus*) {
  std::printf("  [%s] callback: %s\n", kNames[handle < 3 ? handle : 0], text_of(event_json).c_str());
  release(event_json);
}

const KestraneVTableEventCallback kEventCallback = {
    [](std::uint64_t) {},
    [](std::uint64_t h) { return h; },
    on_event,
};

struct Device {
  std::string name;
  std::uint64_t handle = 0;

  // Each method call consumes one reference: keep ours by cloning first.
  std::uint64_t ref() const {
    KestraneCallStatus status{};
    return hostbind_kestrane_hostbind_fn_clone_kestrane(handle, &status);
  }
  int drain() const {
    int n = 0;
    for (;;) {
      KestraneCallStatus status{};
      KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(ref(), &status);
      const bool present = b.len > 0 && b.data[0] == 1;
      if (present) std::printf("  [%s] polled:   %s\n", name.c_str(), text_of(b, 5).c_str());
      release(b);
      if (!present) return n;
      ++n;
    }
  }
};

bool check(KestraneCallStatus& status, const std::string& what) {
  if (status.code == KESTRANE_CALL_SUCCESS) return true;
  std::fprintf(stderr, "demo: %s failed: %s\n", what.c_str(), failure(status).c_str());
  return false;
}

}  // namespace

int main() {
  if (ffi_kestrane_hostbind_hostbind_contract_version() != KESTRANE_CONTRACT_VERSION) {
    std::fprintf(stderr, "demo: the library speaks another calling contract\n");
    return 1;
  }
  if (hostbind_kestrane_hostbind_checksum_constructor_kestrane_new() != KESTRANE_CHECKSUM_CONSTRUCTOR_KESTRANE_NEW) {
    std::fprintf(stderr, "demo: the library was built from another interface description\n");
    return 1;
  }
  hostbind_kestrane_hostbind_fn_init_callback_vtable_eventcallback(&kEventCallback);
  std::printf("kestrane demo host: two devices through the C interface\n");

  std::vector<Device> devices;
  for (std::uint64_t id : {1, 2}) {
    KestraneCallStatus status{};
    Device d{kNames[id], hostbind_kestrane_hostbind_fn_constructor_kestrane_new(configuration(kNames[id]), &status)};
    if (!check(status, "constructing " + d.name)) return 1;
    hostbind_kestrane_hostbind_fn_method_kestrane_set_event_callback(d.ref(), id, &status);
    devices.push_back(d);
  }

  // A configuration the protocol refuses comes back as an error with its text.
  {
    KestraneCallStatus status{};
    std::printf("a record without user id: ");
    hostbind_kestrane_hostbind_fn_constructor_kestrane_new(configuration(""), &status);
    std::printf("%s\n", failure(status).c_str());
  }

  for (auto& d : devices) {
    KestraneCallStatus status{};
    std::printf("%s: start\n", d.name.c_str());
    hostbind_kestrane_hostbind_fn_method_kestrane_start(d.ref(), &status);
    if (!check(status, d.name + " start")) return 1;
  }
  for (int tick = 0; tick < 3; ++tick) {
    for (auto& d : devices) {
      KestraneCallStatus status{};
      hostbind_kestrane_hostbind_fn_method_kestrane_process(d.ref(), &status);
      if (!check(status, d.name + " process")) return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("ticked process three times on each\n");
  for (auto& d : devices) {
    KestraneCallStatus status{};
    hostbind_kestrane_hostbind_fn_method_kestrane_emit_test_event(d.ref(), &status);
  }

  int polled = 0;
  for (auto& d : devices) polled += d.drain();
  for (auto& d : devices) {
    KestraneCallStatus status{};
    hostbind_kestrane_hostbind_fn_method_kestrane_stop(d.ref(), &status);
    check(status, d.name + " stop");
    hostbind_kestrane_hostbind_fn_free_kestrane(d.handle, &status);
  }
  std::printf("%d events polled; both devices stopped and released\n", polled);
  return polled == 4 ? 0 : 1;
}
