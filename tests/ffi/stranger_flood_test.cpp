// A stranger floods a device with frames from sender ids never seen before:
// bytes that decode as nothing, and well-formed plaintext that the
// encryption policy refuses, over the Internet relay and Wi-Fi Direct. None
// of it makes a neighbour, so no key package is minted for it; the tables
// stay within their bounds and the last frames cost what the first did.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/uuid.h"
#include "core/message.h"
#include "core/message_fixture.h"
#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {
namespace {

namespace fs = std::filesystem;

std::size_t flood_files_under(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

// The calling thread's CPU time: unlike wall time it does not grow while a
// loaded machine keeps the thread waiting, so the cost bound below measures
// the work a frame takes.
std::chrono::nanoseconds flood_thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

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
  std::chrono::nanoseconds first{}, last{};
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
    const auto start = flood_thread_cpu();
    if (i % 4 < 2)
      (void)bob.internet_message_received(stranger, frame);
    else
      (void)bob.wifi_direct_message_received(stranger, frame);
    const auto took = flood_thread_cpu() - start;
    if (i < kSample) first += took;
    if (i >= kFrames - kSample) last += took;
  }

  {
    auto inner = bob.lock_inner_recovering();
    protocol::ProtocolCore& core = inner->core();
    EXPECT_TRUE(core.owners().context.peers().known_peers().empty());
    EXPECT_EQ(core.owners().handover->held_count(), 0u);
  }
  // Nothing minted or stored for the strangers: a handful of records at most
  // (the seen set, the clock), never one per sender.
  EXPECT_LE(flood_files_under(root.path()), files_before + 16);
  EXPECT_LE(bob.ble_get_peer_count(), 1'024u);
  // Loosely: the last thousand may take at most four times the CPU time of the first.
  EXPECT_LE(last, first * 4 + std::chrono::milliseconds(50))
      << "first " << std::chrono::duration_cast<std::chrono::microseconds>(first).count() << " us, last "
      << std::chrono::duration_cast<std::chrono::microseconds>(last).count() << " us";
  while (auto e = bob.poll_event()) EXPECT_EQ(e->find("neighbor_discovered"), std::string::npos) << *e;
}

}  // namespace
}  // namespace kestrane::ffi
