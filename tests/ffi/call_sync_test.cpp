#include "ffi/call_sync.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrane::ffi {
namespace {

// An exported call as the generated shims make it: `body` runs inside, and
// the call succeeds unless `fails`.
template <class Body>
std::expected<void, FfiError> call_sync_call(Body&& body, bool fails = false) {
  return settled_call([&]() -> std::expected<void, FfiError> {
    body();
    if (fails) return std::unexpected(FfiError::invalid_state("refused"));
    return {};
  });
}

std::string call_sync_text(const std::expected<void, FfiError>& r) { return r ? "ok" : r.error().display(); }

TEST(CallSync, AFailedSyncFailsItsCallAlone) {
  EXPECT_EQ(call_sync_text(call_sync_call([] {})), "ok");
  // The first failure the call noted is the one it reports.
  EXPECT_EQ(call_sync_text(call_sync_call([] {
              note_unsynced_call("disk full");
              note_unsynced_call("later");
            })),
            "Storage unavailable: disk full");
  EXPECT_EQ(call_sync_text(call_sync_call([] {})), "ok");
  // A call that fails by itself says so; what it noted goes with it.
  EXPECT_EQ(call_sync_text(call_sync_call([] { note_unsynced_call("disk full"); }, true)), "Invalid state: refused");
  EXPECT_EQ(call_sync_text(call_sync_call([] {})), "ok");
  // Noted outside any call, or on another thread: no call of this one's.
  note_unsynced_call("nobody's");
  std::thread([] { note_unsynced_call("another thread's"); }).join();
  EXPECT_EQ(call_sync_text(call_sync_call([] {})), "ok");
}

// A host callback calling back in, before or after the outer call's own
// failure: each call reports what was noted while it ran, and no other's.
TEST(CallSync, ACallMadeFromACallbackKeepsItsOwnRecord) {
  struct Row {
    const char* name;
    bool outer_before, inner, outer_after;
    const char* outer_result;
    const char* inner_result;
  };
  const Row rows[] = {
      {"only the outer call's sync fails, before", true, false, false, "Storage unavailable: outer", "ok"},
      {"only the outer call's sync fails, after", false, false, true, "Storage unavailable: outer", "ok"},
      {"only the inner call's", false, true, false, "ok", "Storage unavailable: inner"},
      {"both", true, true, false, "Storage unavailable: outer", "Storage unavailable: inner"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string inner;
    const auto outer = call_sync_call([&] {
      if (row.outer_before) note_unsynced_call("outer");
      inner = call_sync_text(call_sync_call([&] {
        if (row.inner) note_unsynced_call("inner");
      }));
      if (row.outer_after) note_unsynced_call("outer");
    });
    EXPECT_EQ(call_sync_text(outer), row.outer_result);
    EXPECT_EQ(inner, row.inner_result);
  }
  // A call from a callback with no record of its own (no error to report)
  // leaves its failure to the call around it.
  EXPECT_EQ(call_sync_text(call_sync_call([] { [] { note_unsynced_call("unreported"); }(); })),
            "Storage unavailable: unreported");
}

}  // namespace
}  // namespace kestrane::ffi
