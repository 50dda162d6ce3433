// Round trips between two handles through the exported interface, the host
// carrying every frame: a message sent by alice, carried to bob, and bob's
// answer (his acknowledgement) carried back, until neither side has anything
// left to hand out. Internet frames beside BLE fragments of 185 bytes, with
// p50/p99 per round trip, and what a re-fed (duplicate) frame costs next to
// a fresh one.
#include <benchmark/benchmark.h>
#include <kestrane/kestrane.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../host_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exchanges messages between two handles in one process, with the benchmark as the carrier between
// them. A message is queued on alice, then a shuttle pulls frames or fragments from both sides and
// feeds them across until a full pass moves nothing, so bob's answers travel in the same call.
// Round trips are clocked one by one into a vector from which the rate and percentiles are worked
// out, which is why a single benchmark iteration holds all the messages. Events are drained at
// intervals so that they don't pile up. The Internet run goes on to compare a frame's first
// feeding with its second.
constexpr int kMessages = 10'000;

using Enc = kestrane::bench::HostEncoder;
using kestrane::bench::raw;
using kestrane::bench::read_u32;
using kestrane::bench::release;

KestraneByteBuffer config(const std::string& user, bool internet, bool ble) {
  Enc e;
  // The switches go by position: ble is first and internet third, with the others off.
  kestrane::bench::config_head(e, user, {ble, false, internet, false, false, false});
  for (int i = 0; i < 15; ++i) e.u8(0);
  return e.buffer();
}

struct Handle {
  std::string name;
  std::uint64_t h = 0;
  std::uint64_t ref() const {
    KestraneCallStatus s{};
    // A new clone for each call keeps h itself valid until free_handle releases it.
    return hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s);
  }
};

Handle make(const std::string& name, bool internet, bool ble) {
  KestraneCallStatus s{};
  Handle d{name, hostbind_kestrane_hostbind_fn_constructor_kestrane_new(config(name, internet, ble), &s)};
  hostbind_kestrane_hostbind_fn_method_kestrane_start(d.ref(), &s);
  return d;
}

void free_handle(Handle& d) {
  KestraneCallStatus s{};
  hostbind_kestrane_hostbind_fn_free_kestrane(d.h, &s);
}

void send(const Handle& from, const std::string& to, const std::string& content) {
  KestraneCallStatus s{};
  Enc p;
  p.u32(KESTRANE_MESSAGE_PRIORITY_MEDIUM);
  Enc none;
  // A single 0 byte stands for an absent optional argument.
  none.u8(0);
  // The result is released unread: these round trips end when the frames run out, not when an id
  // is matched.
  release(hostbind_kestrane_hostbind_fn_method_kestrane_send_message(from.ref(), raw(to), raw(content), p.buffer(),
                                                                     none.buffer(), &s));
  if (s.code != 0) release(s.error_buf);
}

// Pulls one Internet frame: its id and bytes; false when none waits.
bool pull_internet(const Handle& from, std::string& id, std::vector<std::uint8_t>& frame) {
  KestraneCallStatus s{};
  KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(from.ref(), &s);
  const bool present = b.len > 0 && b.data[0] == 1;
  if (present) {
    // After the presence byte come id, recipient and frame, each behind a 4-byte length. With a
    // 36-byte id and recipient "bob", the id starts at 5, the recipient's length at 41, the
    // frame's length at 48 and the frame at 52.
    std::size_t at = 1;
    const std::uint32_t n = read_u32(b.data + at);
    id.assign(reinterpret_cast<const char*>(b.data) + at + 4, n);
    at += 4 + n;
    at += 4 + read_u32(b.data + at);  // recipient
    const std::uint32_t len = read_u32(b.data + at);
    frame.assign(b.data + at + 4, b.data + at + 4 + len);
  }
  // Released whether or not a frame was present; id and frame were copied out above, so nothing
  // points into it any more.
  release(b);
  return present;
}

void feed_internet(const Handle& to, const std::string& sender, const std::vector<std::uint8_t>& frame) {
  KestraneCallStatus s{};
  Enc e;
  e.bytes(frame.data(), frame.size());
  hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(to.ref(), raw(sender), e.buffer(), &s);
  if (s.code != 0) release(s.error_buf);
}

// Carries every waiting Internet frame both ways; returns how many moved.
int shuttle_internet(const Handle& a, const Handle& b) {
  int moved = 0;
  std::string id;
  std::vector<std::uint8_t> frame;
  // Feeding one side can queue an answer on the other, so passes repeat until one moves nothing.
  // If bob answers a message with one frame, the first pass moves both, the second finds none, and
  // the result is 2.
  for (bool any = true; any;) {
    any = false;
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      while (pull_internet(*from, id, frame)) {
        KestraneCallStatus s{};
        // Confirmed under the id just pulled, before the next pull overwrites it.
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(from->ref(), raw(id), &s);
        feed_internet(*to, from->name, frame);
        any = true;
        ++moved;
      }
    }
  }
  return moved;
}

int shuttle_ble(const Handle& a, const Handle& b) {
  int moved = 0;
  for (bool any = true; any;) {
    any = false;
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      for (;;) {
        KestraneCallStatus s{};
        KestraneByteBuffer f = hostbind_kestrane_hostbind_fn_method_kestrane_ble_get_next_fragment(from->ref(), &s);
        // An empty result also owns a buffer, so it is released before leaving the inner loop.
        if (f.len < 1 || f.data[0] == 0) {
          release(f);
          break;
        }
        // Skips the presence byte and the peer's name to reach the fragment's length. For "bob"
        // that is 1 + 4 + 3 = 8, with the fragment itself from 12.
        std::size_t at = 1;
        at += 4 + read_u32(f.data + at);
        const std::uint32_t n = read_u32(f.data + at);
        Enc e;
        // The fragment has to be copied into the encoder before f is released, since the source
        // pointer lies inside f.
        e.bytes(f.data + at + 4, n);
        release(f);
        hostbind_kestrane_hostbind_fn_method_kestrane_ble_fragment_received(to->ref(), raw(from->name), e.buffer(), &s);
        if (s.code != 0) release(s.error_buf);
        any = true;
        ++moved;
      }
    }
  }
  return moved;
}

void drain_events(const Handle& d) {
  for (;;) {
    KestraneCallStatus s{};
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(d.ref(), &s);
    const bool present = b.len > 0 && b.data[0] == 1;
    release(b);
    if (!present) return;
  }
}

void report(benchmark::State& state, std::vector<double>& rt_ns, double total_ns) {
  // Sorts the caller's vector in place, so the order of sending is lost. It must hold at least one
  // sample for the indexing below.
  std::sort(rt_ns.begin(), rt_ns.end());
  // The rate uses the time of the whole loop, event drains included, while the percentiles see
  // only the single trips.
  state.counters["round_trips_per_s"] = static_cast<double>(rt_ns.size()) / (total_ns / 1e9);
  state.counters["p50_us"] = rt_ns[rt_ns.size() / 2] / 1e3;
  // Multiplying before dividing keeps the index exact: 10,000 samples give 9,900 here and 5,000
  // for the median.
  state.counters["p99_us"] = rt_ns[rt_ns.size() * 99 / 100] / 1e3;
}

void BM_InternetRoundTrip(benchmark::State& state) {
  const std::string content(100, 'm');
  for (auto _ : state) {
    Handle alice = make("alice", true, false), bob = make("bob", true, false);
    for (const Handle* d : {&alice, &bob}) {
      KestraneCallStatus s{};
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(d->ref(), 1, &s);
    }
    std::vector<double> rt;
    rt.reserve(kMessages);
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      const auto t0 = Clock::now();
      send(alice, "bob", content);
      shuttle_internet(alice, bob);
      rt.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      // Runs after the sample is taken, so draining never shows in p50 or p99. It happens at i =
      // 0, 256, 512 and so on.
      if (i % 256 == 0) {
        drain_events(alice);
        drain_events(bob);
      }
    }
    const double total = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    report(state, rt, total);

    // A frame fed twice: the second is acknowledged again but surfaced once.
    std::vector<double> fresh_ns, dup_ns;
    std::string id;
    std::vector<std::uint8_t> frame;
    for (int i = 0; i < 1'000; ++i) {
      send(alice, "bob", content);
      // Pulled by hand rather than by the shuttle, so that the same bytes can be fed twice and
      // each feeding timed alone.
      if (!pull_internet(alice, id, frame)) break;
      auto t0 = Clock::now();
      feed_internet(bob, "alice", frame);
      auto t1 = Clock::now();
      feed_internet(bob, "alice", frame);
      auto t2 = Clock::now();
      fresh_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      dup_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
      // Carries back what both feedings produced, so the next message starts with the queues
      // emptied.
      shuttle_internet(alice, bob);
      if (i % 256 == 0) {
        drain_events(alice);
        drain_events(bob);
      }
    }
    if (!fresh_ns.empty()) {
      std::sort(fresh_ns.begin(), fresh_ns.end());
      std::sort(dup_ns.begin(), dup_ns.end());
      // A ratio of medians, which a few slow outliers hardly move: 20 µs for a duplicate against
      // 80 µs for a fresh frame gives 0.25.
      state.counters["duplicate_to_fresh"] = dup_ns[dup_ns.size() / 2] / fresh_ns[fresh_ns.size() / 2];
    }
    free_handle(alice);
    free_handle(bob);
  }
}
// One iteration already sends 10,000 messages and brings up its own handles.
BENCHMARK(BM_InternetRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// BLE with 185-byte fragments; the argument is the payload size.
void BM_BleRoundTrip(benchmark::State& state) {
  const std::string content(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) {
    Handle alice = make("alice", false, true), bob = make("bob", false, true);
    for (auto [d, peer] : {std::pair{&alice, "bob"}, std::pair{&bob, "alice"}}) {
      KestraneCallStatus s{};
      hostbind_kestrane_hostbind_fn_method_kestrane_ble_status_changed(d->ref(), 1, &s);
      // Both sides are told of each other by name, and the peer is announced before its MTU is
      // set.
      hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(d->ref(), raw(peer), -50, &s);
      hostbind_kestrane_hostbind_fn_method_kestrane_ble_set_peer_mtu(d->ref(), raw(peer), 185, &s);
    }
    std::vector<double> rt;
    rt.reserve(kMessages);
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      const auto t0 = Clock::now();
      send(alice, "bob", content);
      shuttle_ble(alice, bob);
      rt.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      if (i % 256 == 0) {
        drain_events(alice);
        drain_events(bob);
      }
    }
    const double total = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    report(state, rt, total);
    free_handle(alice);
    free_handle(bob);
  }
}
// Against an MTU of 185, the 100-byte payload is below the size of one fragment and the 4,096-byte
// payload far above it.
BENCHMARK(BM_BleRoundTrip)->Arg(100)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
