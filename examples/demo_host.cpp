// The demo host: a program that uses Kestrane the way an app does, through the
// public C header alone. Three devices exchange messages over simulated links:
// alice and bob reach each other through an Internet relay, bob and carol over
// BLE. The host carries every frame and fragment itself, ticks `process`, and
// prints what each device sent, received and had delivered.
//
// With --mesh it runs twenty devices over Wi-Fi Direct instead, first in a
// line, then in a five-by-four grid: 30% of the frames are lost on the air
// (seeded per link), two devices leave for a while and come back, and the
// demo runs until every message is acknowledged or reported failed, then
// prints how many arrived, how many were acknowledged, and the hop counts of
// what arrived. Each retry hands a message for a device beyond the
// neighbours to the mesh again, so what a lost frame cost is made up. The relays run without their random hold-back and the rounds
// keep a fixed pace, so that one seed gives one set of figures.
#include <kestrane/kestrane.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <map>
#include <random>
#include <set>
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
  void bytes(const std::uint8_t* data, std::size_t n) {
    u32(static_cast<std::uint32_t>(n));
    out_.insert(out_.end(), data, data + n);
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
KestraneByteBuffer configuration(const std::string& user_id, bool internet = true, bool wifi_direct = false,
                                 bool steady_relay = false) {
  Encoder e;
  e.string("com.example.demo");  // app_id
  e.string(user_id);             // user_id
  e.boolean(true);               // enable_ble
  e.boolean(wifi_direct);        // enable_wifi_direct
  e.boolean(internet);           // enable_internet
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
  for (int i = 0; i < 4; ++i) e.boolean(false);  // group relay both ways, init, identity
  e.boolean(true);                                 // wire_v1_enabled: the compact frame to peers that speak it
  e.boolean(true);                                 // nostr_transport_flag
  for (int i = 0; i < 5; ++i) e.boolean(false);  // Nostr contact and usernames, envelope, rich, strict
  if (steady_relay) {
    // The mesh relay without its random choices: no hold-back (jitter and
    // bias) and a fanout that takes every neighbour (at most four here), so
    // that a seeded run carries the same frames in the same rounds every time.
    e.u8(1);
    for (int field = 1; field <= 16; ++field) {
      if (field == 4) {  // fanout
        e.u8(1);
        e.u64(4);
      } else if (field == 5 || field == 6 || field == 13) {  // jitter_min_ms, jitter_max_ms, bias_max_handicap_ms
        e.u8(1);
        e.u64(0);
      } else {
        e.u8(0);
      }
    }
  } else {
    e.u8(0);                     // mesh_relay: the defaults
  }
  e.u8(0);                       // custody: the defaults
  e.boolean(false);              // data_layer_enabled
  e.boolean(false);              // enforce_control_freshness
  return e.buffer();
}

// ------------------------------------------------------------ devices

std::uint32_t read_u32(const std::uint8_t* d) {
  return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
}

// Reads one length-prefixed text at `at`, moving past it.
std::string read_text(const KestraneByteBuffer& b, std::size_t& at) {
  const std::uint32_t n = read_u32(b.data + at);
  std::string t(reinterpret_cast<const char*>(b.data) + at + 4, n);
  at += 4 + n;
  return t;
}

KestraneByteBuffer raw_text(const std::string& t) {
  KestraneCallStatus status{};
  KestraneHostBytes bytes{static_cast<std::int32_t>(t.size()), reinterpret_cast<const std::uint8_t*>(t.data())};
  return ffi_kestrane_hostbind_bytebuffer_from_bytes(bytes, &status);
}

// The value of a JSON string member in one event text (the demo's events are flat).
std::string member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = json.find(key);
  if (at == std::string::npos) return {};
  const auto end = json.find('"', at + key.size());
  return json.substr(at + key.size(), end - at - key.size());
}

struct Device {
  std::string name;
  std::uint64_t handle = 0;
  int sent = 0, received = 0, delivered = 0;

  // Each method call consumes one reference: keep ours by cloning first.
  std::uint64_t ref() const {
    KestraneCallStatus status{};
    return hostbind_kestrane_hostbind_fn_clone_kestrane(handle, &status);
  }
  void drain() {
    for (;;) {
      KestraneCallStatus status{};
      KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(ref(), &status);
      const bool present = b.len > 0 && b.data[0] == 1;
      if (present) report(text_of(b, 5));
      release(b);
      if (!present) return;
    }
  }
  void report(const std::string& json) {
    const std::string type = member(json, "type");
    if (type == "message_sent") {
      ++sent;
      std::printf("  %-5s sent      %s\n", name.c_str(), member(json, "message_id").c_str());
    } else if (type == "message_received") {
      ++received;
      std::printf("  %-5s received  \"%s\" from %s\n", name.c_str(), member(json, "content").c_str(),
                  member(json, "sender").c_str());
    } else if (type == "message_delivered") {
      ++delivered;
      std::printf("  %-5s delivered %s\n", name.c_str(), member(json, "message_id").c_str());
    }
  }
};

bool check(KestraneCallStatus& status, const std::string& what) {
  if (status.code == KESTRANE_CALL_SUCCESS) return true;
  std::fprintf(stderr, "demo: %s failed: %s\n", what.c_str(), failure(status).c_str());
  return false;
}

// The Internet relay: every frame a connected device hands out goes to its
// recipient, and the sender is told it went.
int carry_internet(std::map<std::string, Device*>& by_name, std::vector<Device*>& on_relay) {
  int carried = 0;
  for (Device* from : on_relay) {
    for (;;) {
      KestraneCallStatus status{};
      KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(from->ref(), &status);
      if (b.len < 1 || b.data[0] == 0) {
        release(b);
        break;
      }
      std::size_t at = 1;
      const std::string id = read_text(b, at);
      const std::string recipient = read_text(b, at);
      const std::uint32_t n = read_u32(b.data + at);
      Encoder frame;
      frame.bytes(b.data + at + 4, n);
      release(b);
      auto to = by_name.find(recipient);
      if (to != by_name.end()) {
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(to->second->ref(), raw_text(from->name),
                                                                                frame.buffer(), &status);
        check(status, "relay delivery to " + recipient);
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(from->ref(), raw_text(id), &status);
      } else {
        hostbind_kestrane_hostbind_fn_method_kestrane_internet_send_failed_with_reason(
            from->ref(), raw_text(id), [] {
              Encoder e;
              e.u8(1);
              e.string("recipient_unreachable");
              return e.buffer();
            }(), &status);
      }
      ++carried;
    }
  }
  return carried;
}

// The BLE link between two devices: each fragment goes to the other side.
int carry_ble(Device& a, Device& b) {
  int carried = 0;
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    for (;;) {
      KestraneCallStatus status{};
      KestraneByteBuffer f = hostbind_kestrane_hostbind_fn_method_kestrane_ble_get_next_fragment(from->ref(), &status);
      if (f.len < 1 || f.data[0] == 0) {
        release(f);
        break;
      }
      std::size_t at = 1;
      read_text(f, at);  // the peer it is written to
      const std::uint32_t n = read_u32(f.data + at);
      Encoder fragment;
      fragment.bytes(f.data + at + 4, n);
      release(f);
      hostbind_kestrane_hostbind_fn_method_kestrane_ble_fragment_received(to->ref(), raw_text(from->name),
                                                                          fragment.buffer(), &status);
      check(status, "BLE fragment to " + to->name);
      ++carried;
    }
  }
  return carried;
}

bool send(Device& from, const std::string& to, const std::string& text) {
  KestraneCallStatus status{};
  Encoder priority;
  priority.u32(KESTRANE_MESSAGE_PRIORITY_MEDIUM);
  Encoder no_reply;
  no_reply.u8(0);
  KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
      from.ref(), raw_text(to), raw_text(text), priority.buffer(), no_reply.buffer(), &status);
  if (!check(status, from.name + " send to " + to)) return false;
  std::printf("%s -> %s: \"%s\" (%s)\n", from.name.c_str(), to.c_str(), text.c_str(), text_of(id).c_str());
  release(id);
  return true;
}


// ------------------------------------------------------------ the mesh mode

constexpr int kMeshDevices = 20;
constexpr int kGridWidth = 5;
constexpr double kMeshDropRate = 0.3;
constexpr int kMeshMessages = 30;
constexpr int kMeshRoundMs = 20;

struct MeshDevice {
  std::string name;
  std::uint64_t handle = 0;
  bool present = true;
  std::uint64_t ref() const {
    KestraneCallStatus status{};
    return hostbind_kestrane_hostbind_fn_clone_kestrane(handle, &status);
  }
};

void wifi_link(MeshDevice& d, const std::string& peer, bool up) {
  KestraneCallStatus status{};
  if (up)
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(d.ref(), raw_text(peer), &status);
  else
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_disconnected(d.ref(), raw_text(peer), &status);
  check(status, d.name + " link to " + peer);
}

// The number after `"name":` in a flat event text, or -1.
long number_member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const auto at = json.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(json.c_str() + at + key.size(), nullptr, 10);
}

using Adjacency = std::vector<std::set<int>>;

Adjacency mesh_line() {
  Adjacency adj(kMeshDevices);
  for (int i = 0; i + 1 < kMeshDevices; ++i) {
    adj[i].insert(i + 1);
    adj[i + 1].insert(i);
  }
  return adj;
}

Adjacency mesh_grid() {
  Adjacency adj(kMeshDevices);
  for (int i = 0; i < kMeshDevices; ++i) {
    if (i % kGridWidth + 1 < kGridWidth) {
      adj[i].insert(i + 1);
      adj[i + 1].insert(i);
    }
    if (i + kGridWidth < kMeshDevices) {
      adj[i].insert(i + kGridWidth);
      adj[i + kGridWidth].insert(i);
    }
  }
  return adj;
}

// Short waits, so that what is lost is retried and given up within seconds:
// an acknowledgement is awaited 3 s, a message retried 3 times and kept in
// the outbox 10 s (a phone keeps it a week).
void shorten_timers(MeshDevice& d) {
  KestraneCallStatus status{};
  Encoder ack;
  ack.u64(3'000);
  ack.u64(1'000);
  hostbind_kestrane_hostbind_fn_method_kestrane_update_ack_config(d.ref(), ack.buffer(), &status);
  check(status, d.name + " ack config");
  Encoder retry;
  retry.u32(3);
  retry.u64(500);
  retry.u64(2'000);
  const float backoff = 2.0f;
  std::uint32_t bits = 0;
  std::memcpy(&bits, &backoff, sizeof bits);
  retry.u32(bits);
  retry.u64(10'000);
  retry.u64(3'600'000);
  retry.boolean(false);
  hostbind_kestrane_hostbind_fn_method_kestrane_update_retry_config(d.ref(), retry.buffer(), &status);
  check(status, d.name + " retry config");
}

// Whether the air loses the n-th frame from device i to device j: a seeded
// hash of the three, so that one link's traffic never shifts another's losses.
bool lost_on_air(std::uint32_t seed, int i, int j, std::uint64_t n) {
  std::uint64_t x = (std::uint64_t{seed} << 40) ^ (std::uint64_t(i) << 32) ^ (std::uint64_t(j) << 24) ^ n;
  x += 0x9e3779b97f4a7c15ull;  // splitmix64
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x ^= x >> 31;
  return static_cast<double>(x >> 11) / static_cast<double>(1ull << 53) < kMeshDropRate;
}

int run_mesh_topology(const char* name, const Adjacency& adj, std::uint32_t seed, int max_distance) {
  std::printf("\n%s: %d devices over Wi-Fi Direct, %.0f%% of frames lost\n", name, kMeshDevices, kMeshDropRate * 100);
  std::vector<MeshDevice> devices(kMeshDevices);
  for (int i = 0; i < kMeshDevices; ++i) {
    MeshDevice& d = devices[i];
    d.name = "d" + std::to_string(i);
    KestraneCallStatus status{};
    d.handle =
        hostbind_kestrane_hostbind_fn_constructor_kestrane_new(configuration(d.name, false, true, true), &status);
    if (!check(status, "constructing " + d.name)) return 1;
    hostbind_kestrane_hostbind_fn_method_kestrane_start(d.ref(), &status);
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(d.ref(), 1, &status);
    if (!check(status, d.name + " start")) return 1;
    shorten_timers(d);
  }
  auto set_links = [&](int i, bool up) {
    for (int peer : adj[i]) {
      if (up && !devices[peer].present) continue;
      wifi_link(devices[peer], devices[i].name, up);
      wifi_link(devices[i], devices[peer].name, up);
    }
  };
  for (int i = 0; i < kMeshDevices; ++i)
    for (int peer : adj[i])
      if (peer > i) {
        wifi_link(devices[i], devices[peer].name, true);
        wifi_link(devices[peer], devices[i].name, true);
      }

  std::mt19937 rng(seed);
  std::map<std::string, std::pair<int, int>> sent;  // id -> (from, to)
  for (int n = 0; n < kMeshMessages; ++n) {
    int from = 0, to = 0;
    do {
      from = static_cast<int>(rng() % kMeshDevices);
      to = static_cast<int>(rng() % kMeshDevices);
    } while (from == to || std::abs(from - to) > max_distance);
    KestraneCallStatus status{};
    Encoder priority;
    priority.u32(KESTRANE_MESSAGE_PRIORITY_MEDIUM);
    Encoder no_reply;
    no_reply.u8(0);
    KestraneByteBuffer id = hostbind_kestrane_hostbind_fn_method_kestrane_send_message(
        devices[from].ref(), raw_text(devices[to].name), raw_text("hello from " + devices[from].name),
        priority.buffer(), no_reply.buffer(), &status);
    if (!check(status, "send")) continue;
    sent[text_of(id)] = {from, to};
    release(id);
  }

  std::map<std::string, int> received, delivered, failed;
  std::map<long, int> hops;
  std::map<std::pair<int, int>, std::uint64_t> on_link;  // frames put on each directed link
  std::uint64_t frames = 0, lost = 0;
  // Rounds keep a fixed pace of the wall clock the library's timers run on,
  // so that a retry falls due in the same round in every run.
  const auto start = std::chrono::steady_clock::now();
  auto settled = [&] {
    for (const auto& [id, route] : sent)
      if (!delivered.contains(id) && !failed.contains(id)) return false;
    return true;
  };
  int round = 0;
  for (; round < 1'500 && !(round > 60 && settled()); ++round) {
    // Devices 7 and 13 leave for a while, then come back.
    if (round == 10 || round == 60) {
      for (int leaving : {7, 13}) {
        devices[leaving].present = round == 60;
        set_links(leaving, round == 60);
      }
    }
    for (int i = 0; i < kMeshDevices; ++i) {
      for (;;) {
        KestraneCallStatus status{};
        KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_get_next_message(devices[i].ref(), &status);
        if (b.len < 1 || b.data[0] == 0) {
          release(b);
          break;
        }
        std::size_t at = 1;
        const std::string peer = read_text(b, at);
        const std::uint32_t n = read_u32(b.data + at);
        Encoder frame;
        frame.bytes(b.data + at + 4, n);
        release(b);
        const int j = std::atoi(peer.c_str() + 1);
        ++frames;
        const std::uint64_t nth = on_link[{i, j}]++;
        if (!devices[i].present || !devices[j].present || !adj[i].contains(j) || lost_on_air(seed, i, j, nth)) {
          ++lost;
          continue;
        }
        hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(devices[j].ref(), raw_text(devices[i].name),
                                                                                   frame.buffer(), &status);
        if (status.code != KESTRANE_CALL_SUCCESS) failure(status);
      }
    }
    for (MeshDevice& d : devices) {
      KestraneCallStatus status{};
      hostbind_kestrane_hostbind_fn_method_kestrane_process(d.ref(), &status);
      for (;;) {
        KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(d.ref(), &status);
        const bool present = b.len > 0 && b.data[0] == 1;
        if (present) {
          const std::string json = text_of(b, 5);
          const std::string type = member(json, "type");
          const std::string id = member(json, "message_id");
          if (type == "message_received" && sent.contains(id)) {
            if (++received[id] == 1) ++hops[number_member(json, "hop_count")];
          } else if (type == "message_delivered") {
            ++delivered[id];
          } else if (type == "message_failed") {
            ++failed[id];
          }
        }
        release(b);
        if (!present) break;
      }
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(kMeshRoundMs) * (round + 1));
  }

  int arrived = 0, acknowledged = 0, gave_up = 0, twice = 0, open = 0;
  for (const auto& [id, route] : sent) {
    arrived += received.contains(id);
    acknowledged += delivered.contains(id);
    gave_up += !delivered.contains(id) && failed.contains(id);
    open += !delivered.contains(id) && !failed.contains(id);
    twice += received.contains(id) && received[id] > 1;
  }
  const auto percent = [&](int n) { return sent.empty() ? 0.0 : 100.0 * n / static_cast<double>(sent.size()); };
  if (max_distance < kMeshDevices)
    std::printf("  sent          %3zu messages between random pairs at most %d links apart\n", sent.size(),
                max_distance);
  else
    std::printf("  sent          %3zu messages between random pairs of devices\n", sent.size());
  std::printf("  arrived       %3d (%.0f%%): the recipient raised message_received\n", arrived, percent(arrived));
  std::printf("  acknowledged  %3d (%.0f%%): the sender also raised message_delivered\n", acknowledged,
              percent(acknowledged));
  std::printf("  failed        %3d: the sender gave up and raised message_failed (some of them arrived)\n", gave_up);
  std::printf("  unsettled     %3d: neither acknowledged nor failed after %d rounds of %d ms\n", open, round,
              kMeshRoundMs);
  std::printf("  surfaced twice %2d: arrived more than once (must be 0)\n", twice);
  std::printf("  frames        %llu put on the air, %llu lost (the seeded %.0f%%, and frames to a device away)\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(lost), kMeshDropRate * 100);
  std::printf("  hops          of what arrived, hops:count:");
  for (const auto& [h, n] : hops) std::printf(" %ld:%d", h, n);
  std::printf("\n");
  for (MeshDevice& d : devices) {
    KestraneCallStatus status{};
    hostbind_kestrane_hostbind_fn_method_kestrane_stop(d.ref(), &status);
    hostbind_kestrane_hostbind_fn_free_kestrane(d.handle, &status);
  }
  return open == 0 && twice == 0 ? 0 : 1;
}

int run_mesh() {
  std::printf("kestrane demo host: a simulated mesh through the C interface\n");
  std::printf("Every frame is carried by this host; a seeded %.0f%% of them are lost on the air, and two\n"
              "devices leave for a while. A message has arrived when its recipient raised message_received,\n"
              "and is acknowledged when its sender also raised message_delivered: the acknowledgement\n"
              "crosses the same lossy links back, so fewer are acknowledged than arrived. A message for a\n"
              "device beyond the neighbours goes to the neighbours again on each retry and the relays\n"
              "carry each such copy anew, so a loss on the way is made up by the next retry; one whose\n"
              "retries are spent is reported failed.\n"
              "The line prints the same figures on every run while the machine keeps the pace of %d ms a\n"
              "round; in the grid a figure may still move by a message or two: message ids are random, and\n"
              "frames due at the same moment leave in an order that follows them.\n",
              kMeshDropRate * 100, kMeshRoundMs);
  // In the line a message crosses at most four relays; in the grid any two devices are in reach.
  const int line = run_mesh_topology("a line", mesh_line(), 2026, 4);
  const int grid = run_mesh_topology("a five-by-four grid", mesh_grid(), 2027, kMeshDevices);
  return line | grid;
}

}  // namespace

int main(int argc, char** argv) {
  if (ffi_kestrane_hostbind_hostbind_contract_version() != KESTRANE_CONTRACT_VERSION) {
    std::fprintf(stderr, "demo: the library speaks another calling contract\n");
    return 1;
  }
  if (hostbind_kestrane_hostbind_checksum_constructor_kestrane_new() != KESTRANE_CHECKSUM_CONSTRUCTOR_KESTRANE_NEW) {
    std::fprintf(stderr, "demo: the library was built from another interface description\n");
    return 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "--mesh") == 0) return run_mesh();
  std::printf("kestrane demo host: three devices through the C interface\n");
  std::printf("  alice <-Internet relay-> bob <-BLE-> carol\n");

  Device alice{"alice"}, bob{"bob"}, carol{"carol"};
  std::vector<Device*> all{&alice, &bob, &carol};
  for (Device* d : all) {
    KestraneCallStatus status{};
    d->handle = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(configuration(d->name, d != &carol), &status);
    if (!check(status, "constructing " + d->name)) return 1;
    hostbind_kestrane_hostbind_fn_method_kestrane_start(d->ref(), &status);
    if (!check(status, d->name + " start")) return 1;
  }
  std::map<std::string, Device*> by_name{{"alice", &alice}, {"bob", &bob}, {"carol", &carol}};
  std::vector<Device*> on_relay{&alice, &bob};
  for (Device* d : on_relay) {
    KestraneCallStatus status{};
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(d->ref(), 1, &status);
    check(status, d->name + " relay up");
  }
  // bob and carol see each other on BLE.
  for (auto [d, peer] : {std::pair{&bob, "carol"}, std::pair{&carol, "bob"}}) {
    KestraneCallStatus status{};
    hostbind_kestrane_hostbind_fn_method_kestrane_ble_status_changed(d->ref(), 1, &status);
    hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(d->ref(), raw_text(peer), -55, &status);
    check(status, d->name + " BLE peer");
  }

  bool ok = send(alice, "bob", "hello bob, over the relay") && send(bob, "alice", "hi alice") &&
            send(bob, "carol", "hello carol, over BLE") && send(carol, "bob", "hey bob");
  if (!ok) return 1;

  // The host's loop: carry frames and fragments, tick, read events.
  for (int round = 0; round < 5; ++round) {
    const int moved = carry_internet(by_name, on_relay) + carry_ble(bob, carol);
    for (Device* d : all) {
      KestraneCallStatus status{};
      hostbind_kestrane_hostbind_fn_method_kestrane_process(d->ref(), &status);
      check(status, d->name + " process");
      d->drain();
    }
    if (moved == 0 && round > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::printf("\n%-6s %5s %9s %10s\n", "device", "sent", "received", "delivered");
  for (Device* d : all) std::printf("%-6s %5d %9d %10d\n", d->name.c_str(), d->sent, d->received, d->delivered);
  for (Device* d : all) {
    KestraneCallStatus status{};
    hostbind_kestrane_hostbind_fn_method_kestrane_stop(d->ref(), &status);
    hostbind_kestrane_hostbind_fn_free_kestrane(d->handle, &status);
  }
  return 0;
}
