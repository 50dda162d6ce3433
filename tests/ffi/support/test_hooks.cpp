#include "test_hooks.h"

#include <memory>
#include <string>

#include "base/fake_env.h"
#include "ffi/call.h"
#include "ffi/kestrane_handle.h"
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
  return static_cast<int32_t>(events.size());
}

extern "C" void kestrane_test_fail_without_text(KestraneCallStatus* status) {
  kestrane::ffi::call_export<void>(status, [] { throw 0; });
}

namespace {

std::shared_ptr<kestrane::base::FakeEnv>& test_clock() {
  static std::shared_ptr<kestrane::base::FakeEnv> clock = std::make_shared<kestrane::base::FakeEnv>();
  return clock;
}

}  // namespace

extern "C" void kestrane_test_clock_reset(int64_t wall_ms, uint64_t seed) {
  test_clock() = std::make_shared<kestrane::base::FakeEnv>(wall_ms, seed);
}

extern "C" uint64_t kestrane_test_new_on_test_clock(KestraneByteBuffer config, KestraneCallStatus* status) {
  using namespace kestrane::ffi;
  return call_export<uint64_t, true>(status, [&]() -> uint64_t {
    OwnedBuffer buf(config);
    auto result = Kestrane::construct_new(lift_value<FfiConfig>(buf, "config"), test_clock());
    if (!result) {
      write_error(status, result.error());
      return 0;
    }
    return std::move(*result).into_handle();
  });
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
  return sessions->session_confirmed(peer) ? 0 : -1;
}
