#include "transport/ble_reassembler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "transport/ble_fragment.h"

namespace kestrane::transport {
namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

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

void FragmentReassembler::clear() { base::lock_or_recover(table_)->assemblies.clear(); }

std::size_t FragmentReassembler::open_assemblies() { return base::lock_or_recover(table_)->assemblies.size(); }

void FragmentReassembler::sweep_expired(Table& table, std::uint64_t now) {
  if (table.assemblies.empty() || !idle_too_long(table.oldest_activity_ns, now)) return;
  std::uint64_t oldest = now;
  for (auto it = table.assemblies.begin(); it != table.assemblies.end();) {
    const FragmentAssembly& a = it->second;
    if (idle_too_long(a.last_activity_ns, now)) {
      count_drop(*base::lock_or_recover(metrics_));
      KLOG_DEBUG(kBleLogTarget, "Dropped expired BLE fragment assembly", {"message_id", it->first.message_id});
      it = table.assemblies.erase(it);
    } else {
      oldest = std::min(oldest, a.last_activity_ns);
      ++it;
    }
  }
  table.oldest_activity_ns = oldest;
}

// Incomplete and old assemblies go first: a minute of age counts as 0.2 less complete.
FragmentReassembler::Assemblies::iterator FragmentReassembler::pick_assembly_to_evict(Assemblies& table,
                                                                                  std::uint64_t now) {
  auto victim = table.end();
  float lowest = 0;
  for (auto it = table.begin(); it != table.end(); ++it) {
    const FragmentAssembly& a = it->second;
    const float ratio =
        a.fragment_count == 0 ? 0.0f : static_cast<float>(a.stored) / static_cast<float>(a.fragment_count);
    float score = ratio;
    if (now >= a.created_at_ns) {
      const std::uint64_t ns = now - a.created_at_ns;
      const float age = static_cast<float>(ns / 1'000'000'000u) + static_cast<float>(ns % 1'000'000'000u) / 1e9f;
      score -= 0.2f * std::min(age / 60.0f, 1.0f);
    }
    if (victim == table.end() || score < lowest) {
      victim = it;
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
  {
    auto table = base::lock_or_recover(table_);
    sweep_expired(*table, env_->monotonic_ns());
  }

  auto parsed = parse_fragment(data);
  if (!parsed) return std::unexpected(parsed.error());
  const FragmentView& f = *parsed;
  if (f.count == 1) return base::Bytes(f.payload.begin(), f.payload.end());

  std::optional<std::pair<std::string, std::uint8_t>> evicted;
  std::optional<base::Bytes> frame;
  std::uint64_t created_at = 0;
  {
    auto guard = base::lock_or_recover(table_);
    Assemblies* table = &guard->assemblies;
    const std::uint64_t now = env_->monotonic_ns();
    auto it = table->find(KeyView{peer, f.message_id});
    if (it == table->end() && table->size() >= kMaxOpenAssemblies) {
      auto victim = pick_assembly_to_evict(*table, now);
      const std::uint8_t percent = assembly_completion_percent(victim->second);
      KLOG_DEBUG(kBleLogTarget, "Evicting fragment assembly to make room (priority-based)",
                 {"message_id", victim->first.message_id}, {"completion_percent", std::to_string(percent)});
      evicted.emplace(victim->first.message_id, percent);
      table->erase(victim);
    }
    if (it != table->end() && it->second.fragment_count != f.count)
      return std::unexpected(TransportError(
          TransportError::Kind::Other,
          fmt::format("Fragment count mismatch: expected {}, got {}", it->second.fragment_count, f.count)));

    // A repeated index keeps its first payload: a later copy, from a faulty
    // or hostile link, must not rewrite what was already accepted.
    // The sender is alive all the same, so its assembly stays fresh.
    const bool repeated = it != table->end() && it->second.present[f.index];
    if (repeated) it->second.last_activity_ns = now;
    if (!repeated) {
      const std::uint64_t total = (it == table->end() ? 0 : it->second.total_bytes) + f.payload.size();
      if (total > kMaxAssembledBytes) {
        if (it != table->end()) table->erase(it);
        return std::unexpected(TransportError::message_too_large(total, kMaxAssembledBytes));
      }
      if (it == table->end()) {
        FragmentAssembly a;
        a.fragments.resize(f.count);
        a.present.resize(f.count, false);
        a.fragment_count = f.count;
        a.created_at_ns = now;
        it = table->emplace(Key{std::string(peer), std::string(f.message_id)}, std::move(a)).first;
        if (table->size() == 1 || now < guard->oldest_activity_ns) guard->oldest_activity_ns = now;
      }
      FragmentAssembly& a = it->second;
      a.fragments[f.index].assign(f.payload.begin(), f.payload.end());
      a.present[f.index] = true;
      ++a.stored;
      a.total_bytes = total;
      a.last_activity_ns = now;
      if (a.stored == a.fragment_count) {
        base::Bytes joined;
        joined.reserve(static_cast<std::size_t>(a.total_bytes));
        for (const base::Bytes& p : a.fragments) joined.insert(joined.end(), p.begin(), p.end());
        created_at = a.created_at_ns;
        frame = std::move(joined);
        table->erase(it);
      }
    }
  }

  if (evicted) {
    std::shared_ptr<Listener> listener = *base::lock_or_recover(listener_);
    if (listener && *listener) (*listener)(evicted->first, evicted->second);
    record_assembly_drop();
  }
  if (frame) {
    const std::uint64_t now = env_->monotonic_ns();
    record_reassembly_latency(now > created_at ? (now - created_at) / 1'000'000 : 0);
  }
  return frame;
}

}  // namespace kestrane::transport
