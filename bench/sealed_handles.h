#pragma once

// Two handles driven through the exported interface as a host would, with
// the host carrying every frame between them: plain, or sealed (MLS over
// the library's file stores, a session set up over the Internet, every
// message sealed under it), over Internet frames or BLE fragments at a
// 185-byte MTU.

#include <kestrane/kestrane.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "host_wire.h"

namespace kestrane::bench {

struct BenchHandle {
  std::string name;  // the address once MLS is up
  std::uint64_t h = 0;
  std::uint64_t ref() const {
    KestraneCallStatus s{};
    return hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s);
  }
};

inline constexpr std::uint32_t kBenchBleMtu = 185;

inline void use_ble(const BenchHandle& d, const BenchHandle& peer) {
  KestraneCallStatus s{};
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_status_changed(d.ref(), 1, &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(d.ref(), raw(peer.name), -50, &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_set_peer_mtu(d.ref(), raw(peer.name), kBenchBleMtu, &s);
}

// Sealed handles run MLS over file stores under `root`, with the Internet
// on beside BLE to set their session up. With `envelope` they announce the
// sealed envelope, so a sealed pair sends its messages in it rather than
// in the JSON form. With `compact` (the record helpers' default) they speak
// the compact wire frame; without it every frame is JSON, as to a peer
// older than it.
inline BenchHandle make_bench_handle(const std::string& name, bool ble, bool sealed, const std::filesystem::path& root,
                                     bool envelope = false, bool compact = true) {
  HostEncoder e;
  config_head(e, name, {ble, false, !ble || sealed, false, false, false}, sealed);
  // The group switches and the transport identity check off; the compact
  // wire frame as asked (announced in key packages, so pairs use it).
  for (int i = 0; i < 4; ++i) e.u8(0);
  e.u8(compact);
  for (int i = 0; i < 3; ++i) e.u8(0);  // the Nostr switches
  e.u8(envelope);
  for (int i = 0; i < 6; ++i) e.u8(0);
  KestraneCallStatus s{};
  BenchHandle d{name, hostbind_kestrane_hostbind_fn_constructor_kestrane_new(e.buffer(), &s)};
  if (sealed) {
    HostEncoder key;
    key.u32(32);
    for (int i = 0; i < 32; ++i) key.u8(0x5A);
    hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls_with_file_stores(
        d.ref(), raw((root / (name + "-mls")).string()), raw((root / (name + "-state")).string()), key.buffer(), &s);
    KestraneByteBuffer a = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(d.ref(), &s);
    if (s.code == 0 && a.len > 5 && a.data[0] == 1)
      d.name.assign(reinterpret_cast<const char*>(a.data) + 5, read_u32(a.data + 1));
    release(a);
  }
  hostbind_kestrane_hostbind_fn_method_kestrane_start(d.ref(), &s);
  if (!ble || sealed) hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(d.ref(), 1, &s);
  return d;
}

inline void free_bench_handle(BenchHandle& d) {
  KestraneCallStatus s{};
  hostbind_kestrane_hostbind_fn_free_kestrane(d.h, &s);
  d.h = 0;
}

// Every waiting event; how many of them hold `needle`.
inline int drain_counting(const BenchHandle& d, std::string_view needle) {
  int seen = 0;
  for (;;) {
    KestraneCallStatus s{};
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(d.ref(), &s);
    const bool present = b.len > 5 && b.data[0] == 1;
    if (present) {
      const std::string_view text(reinterpret_cast<const char*>(b.data) + 5, read_u32(b.data + 1));
      if (!needle.empty() && text.find(needle) != std::string_view::npos) ++seen;
    }
    release(b);
    if (!present) return seen;
  }
}

inline bool drain_for(const BenchHandle& d, std::string_view needle) { return drain_counting(d, needle) > 0; }

// Moves what `from` holds for its peer to `to`; the bytes moved.
inline std::size_t carry(const BenchHandle& from, const BenchHandle& to, bool ble) {
  std::size_t bytes = 0;
  for (;;) {
    KestraneCallStatus s{};
    KestraneByteBuffer b = ble ? hostbind_kestrane_hostbind_fn_method_kestrane_ble_get_next_fragment(from.ref(), &s)
                               : hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(from.ref(), &s);
    if (b.len < 1 || b.data[0] != 1) {
      release(b);
      return bytes;
    }
    std::size_t at = 1;
    std::string id(reinterpret_cast<const char*>(b.data) + at + 4, read_u32(b.data + at));
    at += 4 + id.size();
    if (!ble) at += 4 + read_u32(b.data + at);  // recipient
    const std::uint32_t n = read_u32(b.data + at);
    HostEncoder e;
    e.bytes(b.data + at + 4, n);
    release(b);
    bytes += n;
    if (ble) {
      hostbind_kestrane_hostbind_fn_method_kestrane_ble_fragment_received(to.ref(), raw(from.name), e.buffer(), &s);
    } else {
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(from.ref(), raw(id), &s);
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(to.ref(), raw(from.name), e.buffer(), &s);
    }
    if (s.code != 0) release(s.error_buf);
  }
}

// Both leave the Internet and see each other over BLE.
inline void leave_internet_for_ble(const BenchHandle& a, const BenchHandle& b) {
  KestraneCallStatus s{};
  for (const BenchHandle* d : {&a, &b}) hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(d->ref(), 0, &s);
  use_ble(a, b);
  use_ble(b, a);
}

// Alice makes herself known, then sets the session up over the Internet;
// a BLE pair then leaves the Internet for BLE.
inline void establish(const BenchHandle& a, const BenchHandle& b, bool ble) {
  KestraneCallStatus s{};
  HostEncoder online;
  online.u32(1);
  release(hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(a.ref(), raw(b.name), online.buffer(), &s));
  for (int round = 0; round < 16; ++round) {
    if (round == 4) release(hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(a.ref(), raw(b.name), &s));
    carry(a, b, false);
    carry(b, a, false);
    hostbind_kestrane_hostbind_fn_method_kestrane_process(a.ref(), &s);
    hostbind_kestrane_hostbind_fn_method_kestrane_process(b.ref(), &s);
  }
  if (ble) leave_internet_for_ble(a, b);
}

}  // namespace kestrane::bench
