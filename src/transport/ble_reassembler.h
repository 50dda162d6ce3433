#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/env.h"
#include "base/sync.h"
#include "transport/transport.h"

namespace kestrane::transport {

inline constexpr const char* kBleLogTarget = "kestrane_transport::ble";
inline constexpr std::uint64_t kMaxAssembledBytes = 1'048'576;
inline constexpr std::size_t kMaxOpenAssemblies = 64;
inline constexpr std::uint64_t kAssemblyIdleTimeoutNs = 30'000'000'000;

// The reassembly state of one message from one link peer. Payloads are
// appended to one buffer as they arrive; while they arrive in index order
// (the usual case) that buffer is already the frame.
struct FragmentAssembly {
  static constexpr std::uint32_t kAbsent = 0xffffffff;
  struct Piece {
    std::uint32_t offset = 0;
    std::uint32_t length = kAbsent;
  };
  base::Bytes data;            // payloads in arrival order
  std::vector<Piece> pieces;   // by index: where its payload lies in `data`
  std::uint16_t stored = 0;
  std::uint16_t fragment_count = 0;
  bool in_order = true;        // `data` holds indices 0 .. stored - 1, in order
  std::uint64_t total_bytes = 0;
  std::uint64_t created_at_ns = 0;     // monotonic
  std::uint64_t last_activity_ns = 0;  // monotonic
};

// 0 to 100, rounded half away from zero.
std::uint8_t assembly_completion_percent(const FragmentAssembly& a);

// Puts the fragments of many interleaved messages back together. Assemblies
// are keyed by (link peer, message id), so one device cannot touch another's
// message; the first copy of an index is kept; idle time is measured on the
// monotonic clock. At most 64 assemblies of at most 1 MiB each are open; an
// idle one is dropped after 30 s, and a fragment of a 65th message evicts the
// least complete, oldest one. Drops are recorded in the transport's metrics.
class FragmentReassembler {
 public:
  using Listener = protocol::EvictionListener;

  FragmentReassembler(std::shared_ptr<base::Env> env, base::Mutex<TransportMetrics>& metrics);

  // The completed frame, nothing yet, or why the fragment was refused.
  // `peer` is the link peer it came from, empty when unknown.
  Result<std::optional<base::Bytes>> accept(base::ByteView fragment, std::string_view peer);

  void set_eviction_listener(std::shared_ptr<Listener> listener);
  // Drops every assembly without counting or reporting it.
  void clear();
  std::size_t open_assemblies();

 private:
  // The (message id, link peer) of a slot, held inside the slot when short (a
  // UUID and a usual peer id), so that comparing it reads no other memory.
  class AssemblyKey {
   public:
    AssemblyKey() = default;
    AssemblyKey(std::string_view id, std::string_view peer);
    std::string_view id() const { return {text(), id_len_}; }
    std::string_view peer() const { return {text() + id_len_, peer_len_}; }

   private:
    const char* text() const { return heap_.empty() ? inline_.data() : heap_.data(); }
    std::size_t id_len_ = 0;
    std::size_t peer_len_ = 0;
    std::array<char, 64> inline_{};
    std::string heap_;  // id then peer, when they do not fit inline
  };
  // Open assemblies sit in a flat array found through a small open-addressing
  // index on a hash of (link peer, message id): a fragment costs one probe,
  // not a tree walk comparing 36-byte ids.
  struct AssemblySlot {
    std::uint64_t hash = 0;
    AssemblyKey key;
    FragmentAssembly assembly;
  };
  // A quarter full at most, so a probe rarely meets another key; each entry
  // carries 8 bits of its key's hash, so one that does is mostly passed over
  // without reading its slot.
  static constexpr std::size_t kIndexSize = 4 * kMaxOpenAssemblies;  // a power of two
  struct AssemblyTable {
    std::vector<AssemblySlot> slots;
    std::array<std::uint16_t, kIndexSize> index{};  // hash tag << 8 | (slot + 1); 0 is empty
    // No assembly was last active before this, so the sweep can stop early.
    std::uint64_t oldest_activity_ns = 0;

    [[gnu::always_inline]] inline std::size_t find(std::uint64_t hash, std::string_view peer, std::string_view id) const;
    void insert(AssemblySlot slot);
    void place(std::size_t at);  // enters slot `at` in the index
    void erase(std::size_t at);
    void clear();
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void sweep_expired(AssemblyTable& table, std::uint64_t now_ns);
  [[gnu::noinline]] void drop_expired(AssemblyTable& table, std::uint64_t now_ns);
  static std::size_t pick_assembly_to_evict(const AssemblyTable& table, std::uint64_t now_ns);
  void record_assembly_drop();
  void record_reassembly_latency(std::uint64_t ms);

  std::shared_ptr<base::Env> env_;
  base::Mutex<TransportMetrics>& metrics_;
  base::Mutex<AssemblyTable> table_;
  base::Mutex<std::shared_ptr<Listener>> listener_;
};

}  // namespace kestrane::transport
