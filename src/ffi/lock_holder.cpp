#include "ffi/lock_holder.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrane::ffi {
namespace {

std::atomic<std::uint64_t> g_next_thread_number{1};

// A thread is named when its name differs from the one every thread starts
// with, the program's own.
std::string make_label() {
  const std::uint64_t number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  char name[64] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') {
    std::string inherited(program_invocation_short_name);
    inherited.resize(std::min<std::size_t>(inherited.size(), 15));  // the kernel keeps 15 characters
    if (inherited != name) return name;
  }
  return "unnamed-ThreadId(" + std::to_string(number) + ")";
}

ThreadLabel pack(std::string_view text) {
  ThreadLabel label;
  const std::size_t n = std::min(text.size(), sizeof label.words);
  std::memcpy(label.words.data(), text.data(), n);
  label.size = static_cast<std::uint8_t>(n);
  return label;
}

// Zero-initialised, so reaching it costs no initialisation check; the label
// is filled on the thread's first hold.
thread_local ThreadLabel t_label;

}  // namespace

std::string ThreadLabel::text() const {
  std::string s(size, '\0');
  std::memcpy(s.data(), words.data(), size);
  return s;
}

const ThreadLabel& current_thread_label() {
  ThreadLabel& label = t_label;
  if (label.size == 0) [[unlikely]]
    label = pack(make_label());
  return label;
}

// A sequence lock with a single writer at a time: the count is odd while the
// fields change, and a reader keeps a copy only when it saw the same even
// count before and after.
template <class Write>
void LockHolderRecord::write(Write&& fields) noexcept {
  const std::uint64_t s = seq_.load(std::memory_order_relaxed);
  seq_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  fields();
  seq_.store(s + 2, std::memory_order_release);
}

void LockHolderRecord::set(const ThreadLabel& thread, std::source_location site, std::uint64_t acquired_at_ns) noexcept {
  write([&] {
    for (std::size_t i = 0; i < ThreadLabel::kWords; ++i) thread_[i].store(thread.words[i], std::memory_order_relaxed);
    thread_size_.store(thread.size, std::memory_order_relaxed);
    file_.store(site.file_name(), std::memory_order_relaxed);
    line_.store(static_cast<std::uint32_t>(site.line()), std::memory_order_relaxed);
    acquired_at_ns_.store(acquired_at_ns, std::memory_order_relaxed);
    held_.store(true, std::memory_order_relaxed);
  });
}

void LockHolderRecord::clear() noexcept {
  write([&] { held_.store(false, std::memory_order_relaxed); });
}

std::optional<LockHolder> LockHolderRecord::read() const {
  for (;;) {
    const std::uint64_t before = seq_.load(std::memory_order_acquire);
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    const bool held = held_.load(std::memory_order_relaxed);
    ThreadLabel thread;
    for (std::size_t i = 0; i < ThreadLabel::kWords; ++i) thread.words[i] = thread_[i].load(std::memory_order_relaxed);
    thread.size = thread_size_.load(std::memory_order_relaxed);
    const char* file = file_.load(std::memory_order_relaxed);
    const std::uint32_t line = line_.load(std::memory_order_relaxed);
    const std::uint64_t at = acquired_at_ns_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) != before) continue;
    if (!held) return std::nullopt;
    return LockHolder{thread.text(), file, line, at};
  }
}

}  // namespace kestrane::ffi
