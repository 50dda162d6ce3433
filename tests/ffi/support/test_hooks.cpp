/*
 * Gives C test code a way into a live handle and into process-wide test state. Hooks that take a
 * handle clone the caller's reference before lifting it, so the caller still owns the one it
 * passed. Handles built here run on a shared fake clock, directly or through a per-slot wall
 * offset, and the clock and the offsets live in function statics that later hook calls change
 * under running handles. The journal and store hooks forward to the file store's own fault
 * switches.
 */
#include "test_hooks.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "base/fake_env.h"
#include "ffi/call.h"
#include "ffi/kestrane_handle.h"
#include "file_store/journal_sync_faults.h"
#include "file_store/store_change_kills.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/sealer.h"
#include "sample_events.h"

extern "C" int32_t kestrane_test_raise_sample_events(uint64_t kestrane_handle) {
  using namespace kestrane::ffi;
  auto handle = lift_object<Kestrane>(clone_handle<Kestrane>(kestrane_handle), "kestrane_handle");
  auto events = testing::sample_events();
  auto inner = handle->lock_inner();
  if (!inner) return -1;
  for (auto& e : events) (*inner)->owners().events.emit(std::move(e));
  // Moving the events out leaves the vector's size as it was, so this still counts every event
  // emitted.
  return static_cast<int32_t>(events.size());
}

extern "C" void kestrane_test_bound_event_queue(uint64_t kestrane_handle, uint32_t events, uint64_t bytes) {
  using namespace kestrane::ffi;
  auto handle = lift_object<Kestrane>(clone_handle<Kestrane>(kestrane_handle), "kestrane_handle");
  handle->events()->bound_queue(events, static_cast<std::size_t>(bytes));
}

extern "C" void kestrane_test_fail_without_text(KestraneCallStatus* status) {
  // An int carries no what() text, unlike a std::exception.
  kestrane::ffi::call_export<void>(status, [] { throw 0; });
}

namespace {

// Returns the pointer itself by reference, so that a reset can put a new clock in its place.
std::shared_ptr<kestrane::base::FakeEnv>& test_clock() {
  static std::shared_ptr<kestrane::base::FakeEnv> clock = std::make_shared<kestrane::base::FakeEnv>();
  return clock;
}

constexpr int32_t kSkewSlots = 8;

// Zero until set; atomic, so that a test can change an offset while another thread reads the wall
// time.
std::array<std::atomic<int64_t>, kSkewSlots>& skew_offsets() {
  static std::array<std::atomic<int64_t>, kSkewSlots> offsets{};
  return offsets;
}

// The test clock seen through one device's wrong wall clock: only the wall
// time moves by the slot's offset; waits and randomness are the test clock's.
class SkewedEnv final : public kestrane::base::Env {
 public:
  SkewedEnv(std::shared_ptr<kestrane::base::FakeEnv> clock, int32_t slot) : clock_(std::move(clock)), slot_(slot) {}
  int64_t wall_clock_ms() const override {
    // The offset is read on each call, so a change reaches handles already built: with the clock
    // at 10000 and an offset of -3000 this returns 7000. The index is unchecked here; the slot
    // must already be in range.
    return clock_->wall_clock_ms() + skew_offsets()[static_cast<std::size_t>(slot_)].load();
  }
  uint64_t monotonic_ns() const override { return clock_->monotonic_ns(); }
  void random_bytes(std::span<uint8_t> out) override { clock_->random_bytes(out); }
  // The deadline is passed on unshifted, since the offset applies to wall time alone.
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadline_ns) override {
    return clock_->wait_until(cv, lock, deadline_ns);
  }

 private:
  std::shared_ptr<kestrane::base::FakeEnv> clock_;
  int32_t slot_;
};

uint64_t new_on_env(KestraneByteBuffer config, std::shared_ptr<kestrane::base::Env> env, KestraneCallStatus* status) {
  using namespace kestrane::ffi;
  return call_export<uint64_t, true>(status, [&]() -> uint64_t {
    OwnedBuffer buf(config);
    auto result = Kestrane::construct_new(lift_value<FfiConfig>(buf, "config"), std::move(env));
    if (!result) {
      write_error(status, result.error());
      // A failed construction returns 0 as the handle, with the reason in the status.
      return 0;
    }
    return std::move(*result).into_handle();
  });
}

}  // namespace

extern "C" void kestrane_test_clock_reset(int64_t wall_ms, uint64_t seed) {
  // Swaps the clock rather than rewinding it: a handle built earlier keeps the old one, which
  // later advances no longer move.
  test_clock() = std::make_shared<kestrane::base::FakeEnv>(wall_ms, seed);
}

extern "C" uint64_t kestrane_test_new_on_test_clock(KestraneByteBuffer config, KestraneCallStatus* status) {
  return new_on_env(config, test_clock(), status);
}

extern "C" uint64_t kestrane_test_new_on_skewed_clock(KestraneByteBuffer config, int32_t slot,
                                                      KestraneCallStatus* status) {
  // An out-of-range slot falls back to slot 0 and shares its offset, while the setter below
  // ignores such a slot: 8 builds on slot 0, but setting 8 changes nothing.
  if (slot < 0 || slot >= kSkewSlots) slot = 0;
  return new_on_env(config, std::make_shared<SkewedEnv>(test_clock(), slot), status);
}

extern "C" void kestrane_test_clock_skew_wall_ms(int32_t slot, int64_t offset_ms) {
  if (slot >= 0 && slot < kSkewSlots) skew_offsets()[static_cast<std::size_t>(slot)] = offset_ms;
}

extern "C" void kestrane_test_clock_advance_ms(int64_t ms) { test_clock()->advance_ms(ms); }

extern "C" int64_t kestrane_test_clock_now_ms(void) { return test_clock()->wall_clock_ms(); }

extern "C" int32_t kestrane_test_confirm_session(uint64_t kestrane_handle, const char* peer) {
  using namespace kestrane::ffi;
  auto handle = lift_object<Kestrane>(clone_handle<Kestrane>(kestrane_handle), "kestrane_handle");
  auto inner = handle->lock_inner();
  if (!inner) return -1;
  kestrane::protocol::Sealer* sessions = (*inner)->owners().modules.sealer();
  if (sessions == nullptr) return -1;
  sessions->confirm_session_by_proof(peer, "decrypt_success");
  // Reads the state back instead of assuming the call above took effect; -1 also covers a handle
  // with no inner state or no sealer.
  return sessions->session_confirmed(peer) ? 0 : -1;
}

extern "C" void kestrane_test_fail_journal_syncs(uint32_t count, int32_t drop_unsynced) {
  kestrane::file_store::fail_journal_syncs(count, drop_unsynced != 0);
}

extern "C" uint64_t kestrane_test_journal_syncs_attempted(void) {
  return kestrane::file_store::journal_syncs_attempted();
}

extern "C" void kestrane_test_lose_power_at_journal_sync(uint64_t n) {
  kestrane::file_store::lose_power_at_journal_sync(n);
}

extern "C" void kestrane_test_kill_after_store_changes(uint64_t n) { kestrane::file_store::kill_after_store_changes(n); }

extern "C" uint64_t kestrane_test_store_changes_counted(void) { return kestrane::file_store::store_changes_counted(); }
