#include "test_hooks.h"

#include <string>

#include "ffi/call.h"
#include "ffi/kestrane_handle.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/sealer.h"
#include "sample_events.h"

extern "C" int32_t kestrane_test_raise_sample_events(uint64_t kestrane_handle) {
  using namespace kestrane::ffi;
  auto handle = ObjectRef<Kestrane>::share(kestrane_handle);
  auto events = testing::sample_events();
  auto inner = handle->lock_inner();
  if (!inner) return -1;
  for (auto& e : events) (*inner)->owners().events.emit(std::move(e));
  return static_cast<int32_t>(events.size());
}

extern "C" void kestrane_test_fail_without_text(KestraneCallStatus* status) {
  kestrane::ffi::call_export<void>(status, [] { throw 0; });
}

extern "C" int32_t kestrane_test_confirm_session(uint64_t kestrane_handle, const char* peer) {
  using namespace kestrane::ffi;
  auto handle = ObjectRef<Kestrane>::share(kestrane_handle);
  auto inner = handle->lock_inner();
  if (!inner) return -1;
  kestrane::protocol::Sealer* sessions = (*inner)->owners().modules.sealer();
  if (sessions == nullptr) return -1;
  sessions->confirm_session_by_proof(peer, "decrypt_success");
  return sessions->session_confirmed(peer) ? 0 : -1;
}
