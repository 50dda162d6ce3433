// A stranger floods a device with frames from sender ids never seen before:
// bytes that decode as nothing, and well-formed plaintext that the
// encryption policy refuses, over the Internet relay and Wi-Fi Direct. None
// of it makes a neighbour, so no key package is minted for it; the tables
// stay within their bounds and the last frames cost what the first did.
//
// A frame's cost is its CPU time, but under AddressSanitizer the runtime's
// own state weighs more than the frame: freed blocks wait in its quarantine
// and its heap grows through the flood and the tests before it in the same
// process, so the same frames cost more CPU later on. There the cost is
// what the frame allocates on this thread instead, which the runtime does
// not change.

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/uuid.h"
#include "core/message.h"
#include "core/message_fixture.h"
#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"
#include "testing/scratch_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define KESTRANE_FLOOD_COUNTS_ALLOCATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRANE_FLOOD_COUNTS_ALLOCATIONS 1
#endif
#endif
#ifdef KESTRANE_FLOOD_COUNTS_ALLOCATIONS
#include <sanitizer/allocator_interface.h>
#endif

namespace kestrane::ffi {
namespace {

namespace fs = std::filesystem;

std::size_t flood_files_under(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

#ifdef KESTRANE_FLOOD_COUNTS_ALLOCATIONS
// What frames cost: the allocations made while handling them and their
// bytes. Neither varies with the machine or the runtime's state, so the
// last thousand frames may make at most half as many again as the first,
// in count and in bytes (a table copied or rebuilt per frame grows both).
struct FloodCost {
  std::uint64_t allocations = 0;
  std::uint64_t bytes = 0;
  FloodCost& operator+=(const FloodCost& o) {
    allocations += o.allocations;
    bytes += o.bytes;
    return *this;
  }
  FloodCost operator-(const FloodCost& o) const { return {allocations - o.allocations, bytes - o.bytes}; }
};
// The runtime calls the hook on the allocating thread, so only this
// thread's allocations count.
thread_local FloodCost flood_allocated;
void flood_on_allocate(const volatile void*, std::size_t size) { flood_allocated += FloodCost{1, size}; }
void flood_on_free(const volatile void*) {}

FloodCost flood_cost_now() {
  // The runtime cannot take hooks out again, so they go in once per process.
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(flood_on_allocate, flood_on_free) != 0;
  EXPECT_TRUE(hooked);
  return flood_allocated;
}
std::string flood_cost_text(const FloodCost& c) {
  return std::to_string(c.allocations) + " allocations of " + std::to_string(c.bytes) + " bytes";
}
bool flood_cost_within(const FloodCost& first, const FloodCost& last) {
  return last.allocations <= first.allocations + first.allocations / 2 && last.bytes <= first.bytes + first.bytes / 2;
}
#else
// What frames cost: the calling thread's CPU time. Unlike wall time it does
// not grow while a loaded machine keeps the thread waiting, so it measures
// the work a frame takes.
struct FloodCost {
  std::uint64_t cpu_ns = 0;
  FloodCost& operator+=(const FloodCost& o) {
    cpu_ns += o.cpu_ns;
    return *this;
  }
  FloodCost operator-(const FloodCost& o) const { return {cpu_ns - o.cpu_ns}; }
};
FloodCost flood_cost_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return {static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec)};
}
std::string flood_cost_text(const FloodCost& c) { return std::to_string(c.cpu_ns / 1'000) + " us"; }
// Loosely: the last thousand may take at most four times the CPU time of the first.
bool flood_cost_within(const FloodCost& first, const FloodCost& last) {
  return last.cpu_ns <= first.cpu_ns * 4 + 50'000'000u;
}
#endif

struct StrangerFlood : ::testing::Test {
  kestrane::testing::ScratchDir root{"kestrane-flood"};
};

TEST_F(StrangerFlood, FramesFromNewSendersMakeNoNeighboursAndCostTheSame) {
  FfiConfig c = testing::valid_config();
  c.user_id = "bob";
  c.enable_wifi_direct = true;
  c.encryption_enabled = true;
  c.require_encryption = true;
  c.proactive_key_exchange = true;
  auto made = Kestrane::construct_new(c);
  ASSERT_TRUE(made) << made.error().display();
  Kestrane& bob = **made;
  ASSERT_TRUE(bob.initialize_mls_with_file_stores((root / "mls").string(), (root / "state").string(),
                                                  base::Bytes(32, 0x44)));
  ASSERT_TRUE(bob.start());
  ASSERT_TRUE(bob.internet_status_changed(true));
  const std::string bob_addr = bob.local_address().value();
  const std::size_t files_before = flood_files_under(root.path());

  base::SystemEnv env;
  constexpr int kFrames = 10'000;
  constexpr int kSample = 1'000;
  FloodCost first, last;
  for (int i = 0; i < kFrames; ++i) {
    const std::string stranger = "stranger-" + std::to_string(i);
    base::Bytes frame;
    if (i % 2 == 0) {
      frame = base::Bytes(16, static_cast<std::uint8_t>(i));
    } else {
      using namespace core::testing;
      core::Message m = blank_message(base::Uuid::new_v4(env), user(stranger), user(bob_addr), app("com.example.chat"));
      m.content = "hello";
      m.requires_ack = true;
      const std::string json = m.to_json();
      frame.assign(json.begin(), json.end());
    }
    const FloodCost start = flood_cost_now();
    if (i % 4 < 2)
      (void)bob.internet_message_received(stranger, frame);
    else
      (void)bob.wifi_direct_message_received(stranger, frame);
    const FloodCost took = flood_cost_now() - start;
    if (i < kSample) first += took;
    if (i >= kFrames - kSample) last += took;
  }

  {
    auto inner = bob.lock_inner_recovering();
    protocol::ProtocolCore& core = inner->core();
    EXPECT_TRUE(core.owners().context.peer_facts().peers().known_peers().empty());
    EXPECT_EQ(core.owners().handover->held_count(), 0u);
    // A refused frame's id is forgotten, so the seen set keeps none of them.
    EXPECT_EQ(core.owners().seen.stats().tracked_count, 0u);
  }
  // Nothing minted or stored for the strangers: a handful of records at most
  // (the seen set, the clock), never one per sender.
  EXPECT_LE(flood_files_under(root.path()), files_before + 16);
  EXPECT_LE(bob.ble_get_peer_count(), 1'024u);
  EXPECT_TRUE(flood_cost_within(first, last))
      << "first thousand " << flood_cost_text(first) << ", last thousand " << flood_cost_text(last);
  while (auto e = bob.poll_event()) EXPECT_EQ(e->find("neighbor_discovered"), std::string::npos) << *e;
}

}  // namespace
}  // namespace kestrane::ffi
