// A writer killed at random moments: every record it reported committed
// reads back byte for byte, the one in flight is its old or its new value,
// and the stores reopen unlocked with abandoned temporaries swept.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "store_fixture.h"
#include "testing/killed_child.h"

namespace kestrane::file_store {
namespace {

using testing::FileStoreTest;

constexpr int kRounds = 50;
constexpr std::uint64_t kSlots = 6;
constexpr const char* kType = "crash_records";

std::string slot_key(std::uint64_t slot) { return "rec-" + std::to_string(slot); }

// The value written with sequence number `seq`: 1 KiB to 1 MiB, spread
// evenly over the powers of two so that small records dominate the count,
// the number first.
base::Bytes value_of(std::uint64_t seq) {
  std::mt19937_64 gen(seq);
  const std::size_t size = std::min<std::size_t>(1024 * 1024, (std::size_t{1024} << (gen() % 11)) + gen() % 1024);
  base::Bytes v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(gen() >> 56);
  for (int i = 0; i < 8; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq >> (8 * i));
  return v;
}

std::uint64_t seq_in(const base::Bytes& v) {
  std::uint64_t seq = 0;
  for (int i = 0; i < 8; ++i) seq |= std::uint64_t{v[static_cast<std::size_t>(i)]} << (8 * i);
  return seq;
}

// The real clocks, the wall clock moved far enough on that every temporary
// a killed writer left counts as stale.
class LaterEnv final : public base::Env {
 public:
  std::int64_t wall_clock_ms() const override { return real_.wall_clock_ms() + 3'600'000; }
  std::uint64_t monotonic_ns() const override { return real_.monotonic_ns(); }
  void random_bytes(std::span<std::uint8_t> out) override { real_.random_bytes(out); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t deadline_ns) override {
    return real_.wait_until(cv, lock, deadline_ns);
  }

 private:
  base::SystemEnv real_;
};

std::size_t temporaries_under(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().starts_with(".write-")) ++n;
  return n;
}

class CrashTest : public FileStoreTest {
 protected:
  // Writes records from `seq` on until killed; reports each after both stores took it.
  [[noreturn]] void run_writer(int report_fd, std::uint64_t seq) {
    auto stores = open_file_stores(mls_root(), state_root(), testing::test_key(), testing::kAppId, testing::kUserId,
                                   base::system_env());
    if (!stores) _exit(2);
    const char ready = 'R';
    if (::write(report_fd, &ready, 1) != 1) _exit(3);
    for (;; ++seq) {
      const auto value = value_of(seq);
      const auto key = slot_key(seq % kSlots);
      // MLS first, as MLS initialisation writes the identity before any
      // state: a state record with no MLS record beside it is refused on
      // reopen as state without an identity.
      if (!stores->mls->store(kType, key, value) || !stores->state->store(kType, key, value)) _exit(4);
      if (::write(report_fd, &seq, sizeof seq) != sizeof seq) _exit(5);
    }
  }

  std::optional<std::uint64_t> expected_state_[kSlots];
  std::optional<std::uint64_t> expected_mls_[kSlots];
};

TEST_F(CrashTest, KilledWritersNeverLoseACommittedRecord) {
  std::mt19937 gen(20261215);
  std::uint64_t next_seq = 1;
  std::uint64_t committed_total = 0;
  std::size_t left_behind = 0;
  for (int round = 0; round < kRounds; ++round) {
    const kestrane::testing::ReportingChild child =
        kestrane::testing::fork_reporting_child([&](int fd) { run_writer(fd, next_seq); });
    ASSERT_GE(child.pid, 0);
    const int from_child = child.from_child;
    char ready = 0;
    ASSERT_EQ(::read(from_child, &ready, 1), 1) << "writer did not open the stores in round " << round;
    std::uint64_t reported = 0, last = next_seq - 1;
    auto take_report = [&] {
      last = reported;
      ++committed_total;
      expected_state_[reported % kSlots] = reported;
      expected_mls_[reported % kSlots] = reported;
    };
    // Every other round lets one record land before the kill: on a loaded
    // machine a write can outlast the whole random wait, and the kills must
    // also fall between writes, not only inside the first.
    if (round % 2 == 1) {
      ASSERT_EQ(::read(from_child, &reported, sizeof reported), static_cast<ssize_t>(sizeof reported))
          << "round " << round;
      take_report();
    }
    const int status = kestrane::testing::kill_at_random(child.pid, gen, 60'000);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself in round " << round;

    while (::read(from_child, &reported, sizeof reported) == sizeof reported) take_report();
    ::close(from_child);
    const std::uint64_t in_flight = last + 1;

    auto stores = open_file_stores(mls_root(), state_root(), testing::test_key(), testing::kAppId, testing::kUserId,
                                   std::make_shared<LaterEnv>());
    ASSERT_TRUE(stores) << "round " << round << ": " << stores.error().display();
    for (std::uint64_t slot = 0; slot < kSlots; ++slot) {
      auto state = stores->state->load(kType, slot_key(slot));
      auto mls = stores->mls->load(kType, slot_key(slot));
      ASSERT_TRUE(state) << state.error().display();
      ASSERT_TRUE(mls) << mls.error().display();
      for (auto [loaded, expected] : {std::pair{&*state, &expected_state_[slot]}, std::pair{&*mls, &expected_mls_[slot]}}) {
        if (!loaded->has_value()) {
          ASSERT_FALSE(expected->has_value()) << "round " << round << " lost slot " << slot;
          continue;
        }
        const std::uint64_t found = seq_in(**loaded);
        const bool old_value = expected->has_value() && found == **expected;
        const bool new_value = found == in_flight && in_flight % kSlots == slot;
        ASSERT_TRUE(old_value || new_value) << "round " << round << " slot " << slot << " holds " << found;
        ASSERT_EQ(**loaded, value_of(found)) << "round " << round << " slot " << slot;
        *expected = found;
      }
    }
    left_behind += temporaries_under(mls_root()) + temporaries_under(state_root());
    // The first write into each directory sweeps what the killed writer left.
    ASSERT_TRUE(stores->state->store(kType, "sweep", base::to_bytes("s")));
    ASSERT_TRUE(stores->mls->store(kType, "sweep", base::to_bytes("s")));
    EXPECT_EQ(temporaries_under(mls_root()) + temporaries_under(state_root()), 0u) << "round " << round;
    release_file_store_locks(*stores->mls, *stores->state);
    next_seq = in_flight + 1;
  }
  EXPECT_GT(committed_total, 0u);
  std::fprintf(stderr, "committed %llu, temporaries left by killed writers %zu\n",
               static_cast<unsigned long long>(committed_total), left_behind);
}

}  // namespace
}  // namespace kestrane::file_store
