#include "sync_counter.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

namespace kestrane::bench {
namespace {

constexpr int kSlots = 8;

struct Slot {
  std::array<char, 512> prefix{};
  std::size_t length = 0;
  std::atomic<std::uint64_t> syncs{0}, renames{0}, bytes_written{0};
};

std::array<Slot, kSlots> g_slots;
std::atomic<int> g_used{0};

// The slots a file's path falls under, found once per file: reading the
// path of a descriptor costs a path walk in /proc, which a benchmark would
// otherwise count against the library at every sync. Files are told apart
// by device, inode and birth time, so an inode reused by another file is
// looked up again; so is one looked up before a prefix was watched since.
struct KnownFile {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  struct statx_timestamp born {};
  int watched = -1;  // the prefixes watched when it was looked up; -1 unused
  unsigned slots = 0;
};
constexpr std::size_t kKnownFiles = 64;
std::array<KnownFile, kKnownFiles> g_known;
std::size_t g_next_known = 0;
std::atomic_flag g_known_lock = ATOMIC_FLAG_INIT;

// The slots, among the first `watched`, whose prefix begins `path`.
unsigned slots_of(const char* path, int watched) {
  unsigned slots = 0;
  for (int i = 0; i < watched; ++i) {
    const Slot& s = g_slots[static_cast<std::size_t>(i)];
    if (std::strncmp(path, s.prefix.data(), s.length) == 0) slots |= 1u << i;
  }
  return slots;
}

template <class Field>
void count(unsigned slots, int watched, Field field, std::uint64_t amount = 1) {
  for (int i = 0; i < watched; ++i)
    if ((slots >> i) & 1u) (g_slots[static_cast<std::size_t>(i)].*field).fetch_add(amount, std::memory_order_relaxed);
}

template <class Field>
void note(const char* path, Field field) {
  const int watched = g_used.load(std::memory_order_acquire);
  count(slots_of(path, watched), watched, field);
}

template <class Field>
void note_descriptor(int fd, Field field, std::uint64_t amount) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) return;
  const std::uint64_t dev = (std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
  const int watched = g_used.load(std::memory_order_acquire);
  while (g_known_lock.test_and_set(std::memory_order_acquire)) {
  }
  std::optional<unsigned> slots;
  for (const KnownFile& k : g_known)
    if (k.watched == watched && k.dev == dev && k.ino == st.stx_ino && k.born.tv_sec == st.stx_btime.tv_sec &&
        k.born.tv_nsec == st.stx_btime.tv_nsec)
      slots = k.slots;
  g_known_lock.clear(std::memory_order_release);
  if (!slots) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
    slots = slots_of(path, watched);
    while (g_known_lock.test_and_set(std::memory_order_acquire)) {
    }
    g_known[g_next_known] = {dev, st.stx_ino, st.stx_btime, watched, *slots};
    g_next_known = (g_next_known + 1) % kKnownFiles;
    g_known_lock.clear(std::memory_order_release);
  }
  count(*slots, watched, field, amount);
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
  return {s.syncs.load(), s.renames.load(), s.bytes_written.load()};
}

}  // namespace kestrane::bench

// Visible from the executable, so that they take the shared library's calls.
extern "C" [[gnu::visibility("default")]] int fsync(int fd) {
  static const auto call = kestrane::bench::real<int (*)(int)>("fsync");
  kestrane::bench::note_descriptor(fd, &kestrane::bench::Slot::syncs, 1);
  return call(fd);
}

extern "C" [[gnu::visibility("default")]] int fdatasync(int fd) {
  static const auto call = kestrane::bench::real<int (*)(int)>("fdatasync");
  kestrane::bench::note_descriptor(fd, &kestrane::bench::Slot::syncs, 1);
  return call(fd);
}

extern "C" [[gnu::visibility("default")]] ssize_t write(int fd, const void* data, size_t n) {
  static const auto call = kestrane::bench::real<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t done = call(fd, data, n);
  // Standard output and error are no store's.
  if (done > 0 && fd > 2) kestrane::bench::note_descriptor(fd, &kestrane::bench::Slot::bytes_written, done);
  return done;
}

extern "C" [[gnu::visibility("default")]] ssize_t pwrite(int fd, const void* data, size_t n, off_t at) {
  static const auto call = kestrane::bench::real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const ssize_t done = call(fd, data, n, at);
  if (done > 0) kestrane::bench::note_descriptor(fd, &kestrane::bench::Slot::bytes_written, done);
  return done;
}

extern "C" [[gnu::visibility("default")]] int rename(const char* from, const char* to) {
  static const auto call = kestrane::bench::real<int (*)(const char*, const char*)>("rename");
  kestrane::bench::note(to, &kestrane::bench::Slot::renames);
  return call(from, to);
}
