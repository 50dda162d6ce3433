#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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

// The reassembly state of one message from one link peer.
struct FragmentAssembly {
  std::vector<base::Bytes> fragments;  // by index
  std::vector<bool> present;
  std::uint16_t stored = 0;
  std::uint16_t fragment_count = 0;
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
  // (link peer, message id); looked up without copying the fragment's texts.
  struct Key {
    std::string peer;
    std::string message_id;
  };
  struct KeyView {
    std::string_view peer;
    std::string_view message_id;
  };
  struct KeyLess {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.peer, k.message_id}; }
    static KeyView view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const KeyView x = view(a), y = view(b);
      return x.peer != y.peer ? x.peer < y.peer : x.message_id < y.message_id;
    }
  };
  using Assemblies = std::map<Key, FragmentAssembly, KeyLess>;
  struct Table {
    Assemblies assemblies;
    // No assembly was last active before this, so the sweep can stop early.
    std::uint64_t oldest_activity_ns = 0;
  };

  void sweep_expired(Table& table, std::uint64_t now_ns);
  Assemblies::iterator pick_assembly_to_evict(Assemblies& table, std::uint64_t now_ns);
  void record_assembly_drop();
  void record_reassembly_latency(std::uint64_t ms);

  std::shared_ptr<base::Env> env_;
  base::Mutex<TransportMetrics>& metrics_;
  base::Mutex<Table> table_;
  base::Mutex<std::shared_ptr<Listener>> listener_;
};

}  // namespace kestrane::transport
