/*
 * Passes log records from callers to the registered sinks through one process-wide registry that
 * holds the filter rules and the sink list. A caller asks `enabled` first; `emit` does not filter
 * again, it builds one record and hands it to each sink on the calling thread. Changes to rules or
 * sinks take the registry lock exclusively and refresh the two atomics that let `enabled` refuse
 * without locking. CaptureSink uses the same path through a forwarder that shares its record
 * store.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace kestrane::base::log {
namespace {

struct Registry {
  std::shared_mutex mu;
  Level default_level = Level::Info;
  std::vector<std::pair<std::string, Level>> target_levels;
  std::vector<std::shared_ptr<Sink>> sinks;
  // Highest level any rule admits; lets `enabled` answer most calls without the lock.
  std::atomic<std::uint8_t> ceiling{static_cast<std::uint8_t>(Level::Info)};
  // True while `sinks` is not empty; written under the exclusive lock, read without it.
  std::atomic<bool> any_sink{false};
};

Registry& registry() {
  static Registry r;
  return r;
}

// The caller holds the exclusive lock. With the default at Info (3) and one prefix at Trace (5)
// the ceiling is 5, so a Debug call for another target passes the quick check and is refused by
// `level_for`.
void recompute_ceiling(Registry& r) {
  std::uint8_t c = static_cast<std::uint8_t>(r.default_level);
  for (const auto& [prefix, level] : r.target_levels) c = std::max(c, static_cast<std::uint8_t>(level));
  r.ceiling = c;
}

// The longest matching prefix wins, whatever the order of the rules. Prefixes are compared as
// plain text, so a rule for "net" also covers "network", and a rule with an empty prefix overrides
// the default.
Level level_for(const Registry& r, std::string_view target) {
  Level level = r.default_level;
  std::size_t best = 0;
  for (const auto& [prefix, l] : r.target_levels) {
    if (target.starts_with(prefix) && prefix.size() >= best) {
      best = prefix.size();
      level = l;
    }
  }
  return level;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

const std::string* Record::field(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return &f.value;
  return nullptr;
}

void set_default_level(Level level) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.default_level = level;
  recompute_ceiling(r);
}

void set_target_level(std::string target_prefix, Level level) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  auto it = std::find_if(r.target_levels.begin(), r.target_levels.end(),
                         [&](const auto& p) { return p.first == target_prefix; });
  if (it != r.target_levels.end())
    it->second = level;
  else
    r.target_levels.emplace_back(std::move(target_prefix), level);
  recompute_ceiling(r);
}

void reset_filter() {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.default_level = Level::Info;
  r.target_levels.clear();
  recompute_ceiling(r);
}

bool enabled(Level level, std::string_view target) {
  auto& r = registry();
  // Both loads are relaxed, so a call racing with a change of sinks or rules may still answer by
  // the old state.
  if (!r.any_sink.load(std::memory_order_relaxed)) return false;
  if (static_cast<std::uint8_t>(level) > r.ceiling.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(r.mu);
  return level <= level_for(r, target);
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.sinks.push_back(std::move(sink));
  r.any_sink = true;
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  std::erase(r.sinks, sink);
  r.any_sink = !r.sinks.empty();
}

void emit(Level level, std::string_view target, std::string message, std::vector<KeyValue> fields) {
  auto& r = registry();
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::shared_lock lock(r.mu);
    // Copied so that the sinks run without the lock: a slow write does not hold up a filter
    // change. A sink removed meanwhile stays alive until this call ends and may still get this
    // record.
    sinks = r.sinks;
  }
  if (sinks.empty()) return;
  Record record{level, std::string(target), std::move(message), std::move(fields)};
  for (const auto& s : sinks) s->write(record);
}

struct CaptureSink::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

namespace {
// Owns a share of the State, so a write still under way from a copied sink list after the
// CaptureSink is destroyed lands in live memory.
class Forwarder final : public Sink {
 public:
  explicit Forwarder(std::shared_ptr<CaptureSink::State> s) : s_(std::move(s)) {}
  void write(const Record& record) override;

 private:
  std::shared_ptr<CaptureSink::State> s_;
};
}  // namespace

void Forwarder::write(const Record& record) {
  std::lock_guard lock(s_->mu);
  s_->records.push_back(record);
}

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  registered_ = std::make_shared<Forwarder>(state_);
  // Only the default is opened; a target rule already set keeps deciding for its targets.
  set_default_level(Level::Trace);
  add_sink(registered_);
}

CaptureSink::~CaptureSink() {
  remove_sink(registered_);
  // Resets the whole filter, target rules included, rather than restoring the one in force before
  // the capture.
  reset_filter();
}

void CaptureSink::write(const Record& record) { registered_->write(record); }

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<Record> CaptureSink::with_message(std::string_view message) const {
  std::vector<Record> out;
  std::lock_guard lock(state_->mu);
  for (const auto& r : state_->records)
    if (r.message == message) out.push_back(r);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
}

}  // namespace kestrane::base::log
