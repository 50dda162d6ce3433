#include "transport/ble_reassembler.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/log.h"
#include "base/utf8.h"
#include "transport/ble_fragment.h"

namespace kestrane::transport {
namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kReserveLimit = 256 * 1024;

// One more failed assembly; BLE counts no successes, so the rates follow the failures.
void count_drop(TransportMetrics& m) {
  if (m.messages_failed != kMaxU32) ++m.messages_failed;
  const float total = static_cast<float>(std::uint64_t{m.messages_failed} + m.messages_sent);
  const float failed = static_cast<float>(m.messages_failed) / total;
  m.loss_rate = std::min(1.0f, failed);
  m.delivery_ratio = std::clamp(1.0f - failed, 0.0f, 1.0f);
}

bool idle_too_long(std::uint64_t last_activity, std::uint64_t now) {
  return now > last_activity && now - last_activity > kAssemblyIdleTimeoutNs;
}

// The key helpers and the table's lookup run on every fragment and are
// forced inline: as calls they cost more than the work they do.
// Keys are read eight bytes at a time: the words at 0, 8, ..., then the last
// eight bytes, overlapping the word before; a text under eight bytes is read
// as one word made of loads that together cover every byte. For texts of one
// length, equal words mean equal texts.
[[gnu::always_inline]] inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

[[gnu::always_inline]] inline std::uint64_t short_word(const char* p, std::size_t n) {  // n < 8
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | std::uint64_t{hi} << 32;
  }
  if (n == 0) return 0;
  const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
  return byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
}

// Every fragment hashes its key, and the generic string hash costs more than
// the rest of the lookup. Words are folded in with a rotate and an exclusive
// or, which keeps the chain of dependent steps short, and one finaliser
// spreads the result. It only places a key in the index; the key itself is
// compared, so a poor spread costs probes at worst, bounded by the 64 open
// assemblies.
[[gnu::always_inline]] inline std::uint64_t fold_text(std::uint64_t h, std::string_view s) {
  const std::size_t n = s.size();
  h = std::rotl(h, 29) ^ n;
  if (n < 8) return std::rotl(h, 29) ^ short_word(s.data(), n);
  for (std::size_t i = 0; i + 8 < n; i += 8) h = std::rotl(h, 29) ^ load8(s.data() + i);
  return std::rotl(h, 29) ^ load8(s.data() + n - 8);
}

[[gnu::always_inline]] inline std::uint64_t key_hash(std::string_view peer, std::string_view id) {
  std::uint64_t h = fold_text(fold_text(0x2545f4914f6cdd1dull, peer), id);
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

// The index entry of a key's hash without its slot, and its home position.
std::uint16_t hash_tag(std::uint64_t hash) { return static_cast<std::uint16_t>((hash >> 48) & 0xff00); }
std::size_t home_of(std::uint64_t hash, std::size_t size) { return hash & (size - 1); }

[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) return short_word(a.data(), n) == short_word(b.data(), n);
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (load8(a.data() + i) != load8(b.data() + i)) return false;
  return load8(a.data() + n - 8) == load8(b.data() + n - 8);
}

// The frame in index order; one copy only when fragments came out of order.
base::Bytes take_frame(FragmentAssembly& a) {
  if (a.in_order) return std::move(a.data);
  base::Bytes frame(static_cast<std::size_t>(a.total_bytes));
  std::uint8_t* w = frame.data();
  for (const FragmentAssembly::Piece& p : a.pieces) {
    if (p.length != 0) std::memcpy(w, a.data.data() + p.offset, p.length);
    w += p.length;
  }
  return frame;
}

}  // namespace

std::uint8_t assembly_completion_percent(const FragmentAssembly& a) {
  if (a.fragment_count == 0) return 0;
  const float p = static_cast<float>(a.stored) / static_cast<float>(a.fragment_count) * 100.0f;
  return static_cast<std::uint8_t>(std::clamp(std::round(p), 0.0f, 100.0f));
}

FragmentReassembler::FragmentReassembler(std::shared_ptr<base::Env> env, base::Mutex<TransportMetrics>& metrics)
    : env_(std::move(env)), metrics_(metrics) {}

void FragmentReassembler::set_eviction_listener(std::shared_ptr<Listener> listener) {
  auto slot = base::lock_or_recover(listener_);
  *slot = std::move(listener);
}

inline std::size_t FragmentReassembler::AssemblyTable::find(std::uint64_t hash, std::string_view peer, std::string_view id) const {
  const std::uint16_t tag = hash_tag(hash);
  for (std::size_t i = home_of(hash, kIndexSize);; i = (i + 1) & (kIndexSize - 1)) {
    const std::uint16_t entry = index[i];
    if (entry == 0) return kNone;
    if ((entry & 0xff00) != tag) continue;
    const std::size_t at = (entry & 0xffu) - 1u;
    const AssemblySlot& s = slots[at];
    if (s.hash == hash && same_text(s.key.id(), id) && same_text(s.key.peer(), peer)) return at;
  }
}

FragmentReassembler::AssemblyKey::AssemblyKey(std::string_view id, std::string_view peer)
    : id_len_(id.size()), peer_len_(peer.size()) {
  if (id.size() + peer.size() <= inline_.size()) {
    std::copy(id.begin(), id.end(), inline_.begin());
    std::copy(peer.begin(), peer.end(), inline_.begin() + static_cast<std::ptrdiff_t>(id.size()));
  } else {
    heap_.reserve(id.size() + peer.size());
    heap_.append(id).append(peer);
  }
}

void FragmentReassembler::AssemblyTable::place(std::size_t at) {
  std::size_t i = home_of(slots[at].hash, kIndexSize);
  while (index[i] != 0) i = (i + 1) & (kIndexSize - 1);
  index[i] = static_cast<std::uint16_t>(hash_tag(slots[at].hash) | (at + 1));
}

void FragmentReassembler::AssemblyTable::insert(AssemblySlot slot) {
  slots.push_back(std::move(slot));
  place(slots.size() - 1);
}

// The last slot moves into the gap and the index is rebuilt: at most 64
// entries, and it happens once per message, not per fragment.
void FragmentReassembler::AssemblyTable::erase(std::size_t at) {
  if (at + 1 != slots.size()) slots[at] = std::move(slots.back());
  slots.pop_back();
  index.fill(0);
  for (std::size_t s = 0; s < slots.size(); ++s) place(s);
}

void FragmentReassembler::AssemblyTable::clear() {
  slots.clear();
  index.fill(0);
}

void FragmentReassembler::clear() { base::lock_or_recover(table_)->clear(); }

std::size_t FragmentReassembler::open_assemblies() { return base::lock_or_recover(table_)->slots.size(); }

// Every fragment asks, and almost always nothing is due: the answer stays inline.
void FragmentReassembler::sweep_expired(AssemblyTable& table, std::uint64_t now) {
  if (!table.slots.empty() && idle_too_long(table.oldest_activity_ns, now)) drop_expired(table, now);
}

void FragmentReassembler::drop_expired(AssemblyTable& table, std::uint64_t now) {
  std::uint64_t oldest = now;
  for (std::size_t i = 0; i < table.slots.size();) {
    const AssemblySlot& s = table.slots[i];
    if (idle_too_long(s.assembly.last_activity_ns, now)) {
      count_drop(*base::lock_or_recover(metrics_));
      KLOG_DEBUG(kBleLogTarget, "Dropped expired BLE fragment assembly", {"message_id", std::string(s.key.id())});
      table.erase(i);
    } else {
      oldest = std::min(oldest, s.assembly.last_activity_ns);
      ++i;
    }
  }
  table.oldest_activity_ns = oldest;
}

// Incomplete and old assemblies go first: a minute of age counts as 0.2 less complete.
std::size_t FragmentReassembler::pick_assembly_to_evict(const AssemblyTable& table, std::uint64_t now) {
  std::size_t victim = kNone;
  float lowest = 0;
  for (std::size_t i = 0; i < table.slots.size(); ++i) {
    const FragmentAssembly& a = table.slots[i].assembly;
    const float ratio =
        a.fragment_count == 0 ? 0.0f : static_cast<float>(a.stored) / static_cast<float>(a.fragment_count);
    float score = ratio;
    if (now >= a.created_at_ns) {
      const std::uint64_t ns = now - a.created_at_ns;
      const float age = static_cast<float>(ns / 1'000'000'000u) + static_cast<float>(ns % 1'000'000'000u) / 1e9f;
      score -= 0.2f * std::min(age / 60.0f, 1.0f);
    }
    if (victim == kNone || score < lowest) {
      victim = i;
      lowest = score;
    }
  }
  return victim;
}

void FragmentReassembler::record_assembly_drop() { count_drop(*base::lock_or_recover(metrics_)); }

void FragmentReassembler::record_reassembly_latency(std::uint64_t ms) {
  const float sample = static_cast<float>(std::min<std::uint64_t>(ms, kMaxU32));
  auto m = base::lock_or_recover(metrics_);
  if (!m->latency_ms) {
    m->latency_ms = static_cast<std::uint32_t>(sample);
    return;
  }
  const float avg = 0.3f * sample + 0.7f * static_cast<float>(*m->latency_ms);
  m->latency_ms = avg >= 4294967295.0f ? kMaxU32 : avg <= 0.0f ? 0u : static_cast<std::uint32_t>(avg);
}

Result<std::optional<base::Bytes>> FragmentReassembler::accept(base::ByteView data, std::string_view peer) {
  auto parsed = parse_fragment_header(data);
  const std::uint64_t now = env_->monotonic_ns();
  if (!parsed) {
    sweep_expired(*base::lock_or_recover(table_), now);
    return std::unexpected(parsed.error());
  }
  const FragmentView& f = *parsed;
  // An id already held by an assembly was checked when the assembly opened.
  auto check_id = [&]() -> Result<void> {
    if (base::is_valid_utf8(f.message_id)) return {};
    return std::unexpected(TransportError(TransportError::Kind::Other, "Invalid UTF-8 in message ID"));
  };
  if (f.count == 1) {
    sweep_expired(*base::lock_or_recover(table_), now);
    if (auto ok = check_id(); !ok) return std::unexpected(ok.error());
    return base::Bytes(f.payload.begin(), f.payload.end());
  }

  std::optional<std::pair<std::string, std::uint8_t>> evicted;
  std::optional<base::Bytes> frame;
  std::uint64_t created_at = 0;
  {
    auto guard = base::lock_or_recover(table_);
    AssemblyTable& table = *guard;
    sweep_expired(table, now);
    const std::uint64_t hash = key_hash(peer, f.message_id);
    std::size_t at = table.find(hash, peer, f.message_id);
    if (at == kNone) {
      if (auto ok = check_id(); !ok) return std::unexpected(ok.error());
    } else if (table.slots[at].assembly.fragment_count != f.count) {
      return std::unexpected(TransportError(
          TransportError::Kind::Other,
          fmt::format("Fragment count mismatch: expected {}, got {}", table.slots[at].assembly.fragment_count, f.count)));
    }

    // A repeated index keeps its first payload: a later copy, from a faulty
    // or hostile link, must not rewrite what was already accepted.
    // The sender is alive all the same, so its assembly stays fresh.
    // While in order the stored indices are 0 .. stored - 1, which answers
    // without reading the piece table.
    if (at != kNone) {
      FragmentAssembly& a = table.slots[at].assembly;
      if (a.in_order ? f.index < a.stored : a.pieces[f.index].length != FragmentAssembly::kAbsent) {
        a.last_activity_ns = now;
        return std::optional<base::Bytes>{};
      }
    }
    const std::uint64_t total = (at == kNone ? 0 : table.slots[at].assembly.total_bytes) + f.payload.size();
    if (total > kMaxAssembledBytes) {
      if (at != kNone) table.erase(at);
      return std::unexpected(TransportError::message_too_large(total, kMaxAssembledBytes));
    }
    if (at == kNone) {
      if (table.slots.size() >= kMaxOpenAssemblies) {
        const std::size_t victim = pick_assembly_to_evict(table, now);
        const AssemblySlot& v = table.slots[victim];
        const std::uint8_t percent = assembly_completion_percent(v.assembly);
        KLOG_DEBUG(kBleLogTarget, "Evicting fragment assembly to make room (priority-based)",
                   {"message_id", std::string(v.key.id())}, {"completion_percent", std::to_string(percent)});
        evicted.emplace(std::string(v.key.id()), percent);
        table.erase(victim);
      }
      AssemblySlot slot;
      slot.hash = hash;
      slot.key = AssemblyKey(f.message_id, peer);
      FragmentAssembly& a = slot.assembly;
      a.pieces.resize(f.count);
      a.fragment_count = f.count;
      a.created_at_ns = now;
      // Room for the whole frame if the others are as long as this one, up
      // to a bound, so 64 hostile assemblies cannot reserve 64 MiB.
      a.data.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::uint64_t{f.count} * f.payload.size(), kReserveLimit)));
      table.insert(std::move(slot));
      at = table.slots.size() - 1;
      if (table.slots.size() == 1 || now < table.oldest_activity_ns) table.oldest_activity_ns = now;
    }
    FragmentAssembly& a = table.slots[at].assembly;
    if (f.index != a.stored) a.in_order = false;
    a.pieces[f.index] = {static_cast<std::uint32_t>(a.data.size()), static_cast<std::uint32_t>(f.payload.size())};
    a.data.insert(a.data.end(), f.payload.begin(), f.payload.end());
    ++a.stored;
    a.total_bytes = total;
    a.last_activity_ns = now;
    if (a.stored == a.fragment_count) {
      created_at = a.created_at_ns;
      frame = take_frame(a);
      table.erase(at);
    }
  }

  if (evicted) {
    std::shared_ptr<Listener> listener = *base::lock_or_recover(listener_);
    if (listener && *listener) (*listener)(evicted->first, evicted->second);
    record_assembly_drop();
  }
  if (frame) record_reassembly_latency(now > created_at ? (now - created_at) / 1'000'000 : 0);
  return frame;
}

}  // namespace kestrane::transport
