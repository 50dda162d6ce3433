/*
 * Filters log records by target prefix and level, flattens each accepted one into a single text
 * line and passes it to the sink's writer. The installer registers a sink that writes to standard
 * error, and an atomic switch decides whether Debug records pass.
 */
#include "ffi/host_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace kestrane::ffi {
namespace {

// Relaxed order is enough: the flag guards no other data.
std::atomic<bool> g_debug{false};

void write_stderr(std::string_view line) {
  // One write keeps the line whole under standard error's own lock; a failed
  // write has nowhere to be reported.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

}  // namespace

bool HostLogSink::enabled(base::log::Level level, std::string_view target) {
  if (!target.starts_with(kHostLogTarget)) return false;
  switch (level) {
    case base::log::Level::Error:
    case base::log::Level::Warn:
    case base::log::Level::Info: return true;
    case base::log::Level::Debug: return host_log_debug();
    case base::log::Level::Trace: return false;
  }
  return false;
}

void HostLogSink::write(const base::log::Record& record) {
  // Tested here too, so a record handed over without asking enabled first is still filtered.
  if (!enabled(record.level, record.target)) return;
  std::string line = "[kestrane] ";
  line.append(base::log::level_name(record.level));
  line.push_back(' ');
  line.append(record.target);
  line.append(": ");
  line.append(record.message);
  for (const auto& f : record.fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    line.append(f.value);
  }
  line.push_back('\n');
  writer_(line);
}

void set_host_log_debug(bool on) { g_debug.store(on, std::memory_order_relaxed); }
bool host_log_debug() { return g_debug.load(std::memory_order_relaxed); }

void install_host_log_bridge() {
  static std::once_flag once;
  // Callers racing on the first install wait here until the sink and the level are both set.
  std::call_once(once, [] {
    base::log::add_sink(std::make_shared<HostLogSink>(write_stderr));
    base::log::set_target_level(std::string(kHostLogTarget), base::log::Level::Debug);
  });
}

}  // namespace kestrane::ffi
