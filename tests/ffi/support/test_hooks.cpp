#include "test_hooks.h"

#include "ffi/call.h"
#include "ffi/kestrane_handle.h"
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
