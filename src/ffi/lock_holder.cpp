#include "ffi/lock_holder.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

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

}  // namespace

const std::shared_ptr<const std::string>& current_thread_label() {
  thread_local const std::shared_ptr<const std::string> label = std::make_shared<const std::string>(make_label());
  return label;
}

}  // namespace kestrane::ffi
