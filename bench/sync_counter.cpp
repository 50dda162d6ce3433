#include "sync_counter.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace kestrane::bench {
namespace {

constexpr int kSlots = 8;

struct Slot {
  std::array<char, 512> prefix{};
  std::size_t length = 0;
  std::atomic<std::uint64_t> syncs{0}, renames{0};
};

std::array<Slot, kSlots> g_slots;
std::atomic<int> g_used{0};

template <class Field>
void note(const char* path, Field field) {
  const int used = g_used.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    Slot& s = g_slots[static_cast<std::size_t>(i)];
    if (std::strncmp(path, s.prefix.data(), s.length) == 0) (s.*field).fetch_add(1, std::memory_order_relaxed);
  }
}

void note_descriptor(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  note(path, &Slot::syncs);
}

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

int watch_syncs_under(const std::string& prefix) {
  const int slot = g_used.load();
  for (int i = 0; i < slot; ++i)
    if (g_slots[static_cast<std::size_t>(i)].prefix.data() == prefix) return i;
  if (slot >= kSlots || prefix.size() >= g_slots[0].prefix.size()) return -1;
  Slot& s = g_slots[static_cast<std::size_t>(slot)];
  std::memcpy(s.prefix.data(), prefix.c_str(), prefix.size() + 1);
  s.length = prefix.size();
  g_used.store(slot + 1, std::memory_order_release);
  return slot;
}

SyncCounts sync_counts(int slot) {
  if (slot < 0 || slot >= g_used.load()) return {};
  const Slot& s = g_slots[static_cast<std::size_t>(slot)];
  return {s.syncs.load(), s.renames.load()};
}

}  // namespace kestrane::bench

// Visible from the executable, so that they take the shared library's calls.
extern "C" [[gnu::visibility("default")]] int fsync(int fd) {
  static const auto call = kestrane::bench::real<int (*)(int)>("fsync");
  kestrane::bench::note_descriptor(fd);
  return call(fd);
}

extern "C" [[gnu::visibility("default")]] int fdatasync(int fd) {
  static const auto call = kestrane::bench::real<int (*)(int)>("fdatasync");
  kestrane::bench::note_descriptor(fd);
  return call(fd);
}

extern "C" [[gnu::visibility("default")]] int rename(const char* from, const char* to) {
  static const auto call = kestrane::bench::real<int (*)(const char*, const char*)>("rename");
  kestrane::bench::note(to, &kestrane::bench::Slot::renames);
  return call(from, to);
}
