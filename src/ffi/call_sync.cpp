#include "ffi/call_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace kestrane::ffi {
namespace {

struct UnsyncedNote {
  std::uint64_t serial;
  std::string reason;
};

// What this thread noted, in the order noted. Only the calls running on the
// thread claim them, nested a few deep at most, so a few suffice; a note no
// call is there to claim (one made outside any) is pushed out by later ones.
constexpr std::size_t kCallSyncHeldNotes = 16;
thread_local std::vector<UnsyncedNote> t_notes;

}  // namespace

std::atomic<std::uint64_t> call_sync::g_notes{0};

FfiError storage_unavailable(std::string_view reason) {
  return FfiError::internal(fmt::format(kStorageUnavailable, reason));
}

void note_unsynced_call(std::string_view reason) {
  const std::uint64_t serial = call_sync::g_notes.fetch_add(1, std::memory_order_relaxed) + 1;
  std::vector<UnsyncedNote>& notes = t_notes;
  if (notes.size() == kCallSyncHeldNotes) notes.erase(notes.begin());
  notes.push_back({serial, std::string(reason)});
}

std::optional<std::string> call_sync::claim_notes(std::uint64_t since) {
  std::vector<UnsyncedNote>& notes = t_notes;
  // Serials grow along the list: what came after `since` is its tail.
  auto first = std::find_if(notes.begin(), notes.end(), [&](const UnsyncedNote& n) { return n.serial > since; });
  if (first == notes.end()) return std::nullopt;
  std::optional<std::string> reason = std::move(first->reason);
  notes.erase(first, notes.end());
  return reason;
}

}  // namespace kestrane::ffi
