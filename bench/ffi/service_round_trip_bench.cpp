// A service request and its response through the exported interface, over
// one hop (alice - printer) and over two (alice - relay - printer), beside a
// plain message round trip (the message and its acknowledgement) over the
// same links, in one run. The host carries every Wi-Fi Direct frame; the
// relay forwards without its jitter. Every handle runs MLS over file stores
// (service messages are signed).
#include <benchmark/benchmark.h>
#include <kestrane/kestrane.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../host_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times a service request with its response, or a plain message with its acknowledgement, between
// two handles linked directly or through a relay. make brings a handle up over its own file stores
// and learns its address, link introduces two neighbours by those addresses, and shuttle plays the
// radio, moving frames to the handle they name and ticking the nodes until a pass is quiet. A trip
// counts only when an event taken from alice carries the id her send returned; the rest are
// counted as failures and leave no sample. Linking has to follow make, because frames are routed
// by address.
constexpr int kRoundTrips = 500;

using Enc = kestrane::bench::HostEncoder;
using kestrane::bench::raw;
using kestrane::bench::read_u32;
using kestrane::bench::release;

// Returns the text and frees its buffer, or frees the error and returns an empty string, so an
// empty id means the call failed. The status is a reference on purpose: callers make the call in
// the same argument list, whose evaluation order is not fixed, and a copy could be taken before
// the call has filled it.
std::string take_text(KestraneByteBuffer b, const KestraneCallStatus& s) {
  if (s.code != 0) {
    release(s.error_buf);
    return {};
  }
  std::string out(reinterpret_cast<const char*>(b.data), static_cast<std::size_t>(b.len));
  release(b);
  return out;
}

// Wi-Fi Direct only, plaintext messages, a relay that forwards at once and
// without rate limits.
KestraneByteBuffer config(const std::string& user) {
  Enc e;
  kestrane::bench::config_head(e, user, {false, true, false, false, false, false});
  for (int i = 0; i < 11; ++i) e.u8(0);
  e.u8(1);  // mesh_relay present
  for (int i = 0; i < 4; ++i) e.u8(0);
  for (int i = 0; i < 2; ++i) {  // jitter_min_ms, jitter_max_ms
    // An optional that is present: a 1 and then the value. With both ends of the jitter range at
    // 0, the relay has no delay to draw.
    e.u8(1);
    e.u64(0);
  }
  for (int i = 0; i < 4; ++i) {  // rate_per_sec, burst, peer_rate_per_sec, peer_burst
    e.u8(1);
    // A million per second is far beyond what 500 round trips in sequence can reach, so the limits
    // don't shape the result.
    e.f32(1e6f);
  }
  for (int i = 0; i < 6; ++i) e.u8(0);
  for (int i = 0; i < 3; ++i) e.u8(0);  // custody absent, data layer off, freshness off
  return e.buffer();
}

struct Handle {
  std::string name;  // the address once MLS is up
  std::uint64_t h = 0;
  std::uint64_t services = 0;
  std::uint64_t ref() const {
    KestraneCallStatus s{};
    return hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s);
  }
  std::uint64_t svc() const {
    KestraneCallStatus s{};
    return hostbind_kestrane_hostbind_fn_clone_meshservices(services, &s);
  }
};

Handle make(const std::string& user, const std::filesystem::path& root) {
  KestraneCallStatus s{};
  Handle d{user, hostbind_kestrane_hostbind_fn_constructor_kestrane_new(config(user), &s)};
  Enc key;
  // The key argument carries its own length ahead of its 32 bytes.
  key.u32(32);
  for (int i = 0; i < 32; ++i) key.u8(0x5A);
  hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls_with_file_stores(
      d.ref(), raw((root / (user + "-mls")).string()), raw((root / (user + "-state")).string()), key.buffer(), &s);
  KestraneByteBuffer a = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(d.ref(), &s);
  // Byte 0 marks presence, bytes 1 to 4 hold the length and the text starts at 5, so more than 5
  // bytes means at least one character. Otherwise the name stays the plain user name.
  if (s.code == 0 && a.len > 5 && a.data[0] == 1)
    d.name.assign(reinterpret_cast<const char*>(a.data) + 5, read_u32(a.data + 1));
  release(a);
  hostbind_kestrane_hostbind_fn_method_kestrane_start(d.ref(), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(d.ref(), 1, &s);
  d.services = hostbind_kestrane_hostbind_fn_constructor_meshservices_new(d.ref(), &s);
  return d;
}

void free_handle(Handle& d) {
  KestraneCallStatus s{};
  // The services object was built on the handle, so it goes first.
  hostbind_kestrane_hostbind_fn_free_meshservices(d.services, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(d.h, &s);
}

void link(const Handle& a, const Handle& b) {
  KestraneCallStatus s{};
  // Each end is told of the other; one call alone would leave the link known to one side.
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(a.ref(), raw(b.name), &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(b.ref(), raw(a.name), &s);
}

// Carries every waiting frame until none is left; every handle ticks after each pass.
void shuttle(const std::vector<Handle*>& nodes) {
  for (bool any = true; any;) {
    any = false;
    for (Handle* from : nodes) {
      for (;;) {
        KestraneCallStatus s{};
        KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_get_next_message(from->ref(), &s);
        if (b.len < 1 || b.data[0] != 1) {
          release(b);
          break;
        }
        const std::uint32_t n = read_u32(b.data + 1);
        const std::string peer(reinterpret_cast<const char*>(b.data) + 5, n);
        // Points at the frame's own length field, just past the peer's name. With a name of 3
        // bytes that is offset 8, and the frame's bytes begin at 12.
        const std::uint8_t* data = b.data + 5 + n;
        const std::uint32_t len = read_u32(data);
        for (Handle* to : nodes) {
          // A frame goes only to the node whose name equals the peer it is addressed to; one for a
          // peer outside nodes is dropped.
          if (to->name != peer) continue;
          Enc e;
          e.u32(len);
          e.out.insert(e.out.end(), data + 4, data + 4 + len);
          hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(to->ref(), raw(from->name),
                                                                                     e.buffer(), &s);
          if (s.code != 0) release(s.error_buf);
        }
        // Only now, because data points into this buffer and is read while the frame is copied for
        // the receiver.
        release(b);
        any = true;
      }
    }
    // Ticking once a pass lets work put off until process run; after a pass that moved something,
    // the next one collects the frames that come of it.
    for (Handle* d : nodes) {
      KestraneCallStatus s{};
      hostbind_kestrane_hostbind_fn_method_kestrane_process(d->ref(), &s);
    }
  }
}

// The next event of the handle whose JSON holds `needle` (others are dropped), or "".
std::string next_event(const Handle& d, const char* needle) {
  for (;;) {
    KestraneCallStatus s{};
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(d.ref(), &s);
    // An event needs at least its presence byte and 4-byte length. Without one the queue is empty
    // and the search ends.
    if (b.len < 5 || b.data[0] != 1) {
      release(b);
      return {};
    }
    std::string json(reinterpret_cast<const char*>(b.data) + 5, read_u32(b.data + 1));
    release(b);
    // Events passed over on the way are gone, so wait for them in the order they are expected.
    if (json.find(needle) != std::string::npos) return json;
  }
}

// The value of a string member of an event's JSON (no escapes in ids).
std::string member(const std::string& json, const std::string& name) {
  // Matches the name with its quotes and colon and no space between: for request_id,
  // "request_id":"ab12" yields ab12. A missing member yields an empty string.
  const std::string key = "\"" + name + "\":\"";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return json.substr(from, json.find('"', from) - from);
}

void report(benchmark::State& state, std::vector<double>& rt_ns, int failures) {
  std::sort(rt_ns.begin(), rt_ns.end());
  double total = 0;
  // Adds up only the completed trips, so failures and event drains don't lower the rate, unlike a
  // clock around the whole loop.
  for (double v : rt_ns) total += v;
  state.counters["round_trips_per_s"] = rt_ns.empty() ? 0.0 : static_cast<double>(rt_ns.size()) / (total / 1e9);
  state.counters["p50_us"] = rt_ns.empty() ? 0.0 : rt_ns[rt_ns.size() / 2] / 1e3;
  // With 500 samples this is index 495, and the median is index 250. If no trip completed, the
  // three figures are 0 instead of reading an empty vector.
  state.counters["p99_us"] = rt_ns.empty() ? 0.0 : rt_ns[rt_ns.size() * 99 / 100] / 1e3;
  state.counters["failures"] = failures;
}

// Argument 0: the hops between alice and the printer (1 or 2); argument 1:
// 0 for a plain message and its acknowledgement, 1 for a request and its response.
void BM_ServiceRoundTrip(benchmark::State& state) {
  const int hops = static_cast<int>(state.range(0));
  const bool service = state.range(1) == 1;
  const std::string body(100, 'b');
  for (auto _ : state) {
    const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                       ("kestrane-service-bench-" + std::to_string(hops) + std::to_string(service));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    Handle alice = make("alice", root), relay = make("relay", root), printer = make("printer", root);
    std::vector<Handle*> nodes = {&alice, &printer};
    if (hops == 2) {
      // Placed between the two ends, so what the relay forwards at once can be collected later in
      // the same pass. With one hop it is built but neither linked nor shuttled.
      nodes.insert(nodes.begin() + 1, &relay);
      link(alice, relay);
      link(relay, printer);
    } else {
      link(alice, printer);
    }
    // Settles whatever the new links set off before anything is timed.
    shuttle(nodes);
    KestraneCallStatus s{};
    Enc caps;
    // A count of zero: the list of capabilities is empty.
    caps.u32(0);
    hostbind_kestrane_hostbind_fn_method_meshservices_register_service(printer.svc(), raw("printer"), raw("1"),
                                                                        caps.buffer(), &s);
    // The benchmark waits for no event of this type; unless one turns up, the call reads to the
    // end of the queue and so empties it.
    for (Handle* d : nodes) next_event(*d, "\"type\":\"none\"");

    std::vector<double> rt;
    rt.reserve(kRoundTrips);
    int failures = 0;
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto t0 = Clock::now();
      bool done = false;
      if (service) {
        const std::string id = take_text(hostbind_kestrane_hostbind_fn_method_meshservices_send_service_request(
                                             alice.svc(), raw(printer.name), raw("printer"), raw("print"), raw(body), &s),
                                         s);
        shuttle(nodes);
        const std::string request = next_event(printer, "\"type\":\"service_request_received\"");
        if (!request.empty()) {
          // A status of its own, so the outcome of the response is kept apart from that of the
          // request in s.
          KestraneCallStatus r{};
          release(hostbind_kestrane_hostbind_fn_method_meshservices_respond_to_service_request(
              printer.svc(), raw(member(request, "request_id")), raw(alice.name), raw("printer"), raw("ok"), raw(body),
              &r));
          if (r.code != 0) release(r.error_buf);
          shuttle(nodes);
          // The id that came with the request is sent back in the response and must equal the one
          // alice was given. If no response arrived, the member is empty and the comparison fails.
          done = member(next_event(alice, "\"type\":\"service_response_received\""), "request_id") == id;
        }
      } else {
        Enc p;
        p.u32(KESTRANE_MESSAGE_PRIORITY_MEDIUM);
        Enc none;
        none.u8(0);
        const std::string id = take_text(hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
                                             alice.ref(), raw(printer.name), raw(body), p.buffer(), none.buffer(), &s),
                                         s);
        shuttle(nodes);
        // The check for an empty id is needed: searching for an empty string succeeds in any text,
        // even an empty one, so a failed send would pass as delivered.
        done = !id.empty() && next_event(alice, "\"type\":\"message_delivered\"").find(id) != std::string::npos;
      }
      if (done)
        rt.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      else
        ++failures;
      if (i % 64 == 0)
        for (Handle* d : nodes) next_event(*d, "\"type\":\"none\"");
    }
    report(state, rt, failures);
    // All three are freed, the relay too when it was not used, before their store directories are
    // removed.
    for (Handle* d : {&alice, &relay, &printer}) free_handle(*d);
    std::filesystem::remove_all(root);
  }
}
BENCHMARK(BM_ServiceRoundTrip)
    ->ArgNames({"hops", "service"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
