// The peak memory of each end of a 100 MiB file (the largest allowed), sealed
// over the Internet link between two handles on the library's file stores,
// each end in a process of its own so that each peak is its own. The session
// is set up first in this process; then the two are started again, one per
// child, and the host of each carries frames over a socket between them.
//
// Reported per end: the peak resident set above what the process held just
// before (the sender's before its host built the file, which it passes as
// one argument buffer that the library takes over; the receiver's before the
// first chunk), in MiB and per byte of file. The receiver's host takes the
// file_received text with poll_event and frees it at once.
#include <benchmark/benchmark.h>
#include <kestrane/kestrane.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "../sealed_handles.h"

namespace {

namespace fs = std::filesystem;
namespace kb = kestrane::bench;

constexpr std::size_t kMemoryFileBytes = 100u << 20;

// A /proc/self/status figure ("VmRSS", "VmHWM") in bytes.
std::uint64_t status_bytes(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() && line[name.size()] == ':')
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10) * 1024;
  return 0;
}

// The peak from here on starts at what is resident now.
std::uint64_t reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_bytes("VmRSS");
}

// One end of the socket between the two children: length-prefixed frames.
// Sending reads what arrives meanwhile, so neither end waits on a full
// socket while the other does.
class FrameLink {
 public:
  explicit FrameLink(int fd) : fd_(fd) {}

  void send(const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> frame(4 + n);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
    std::memcpy(frame.data() + 4, data, n);
    std::size_t at = 0;
    while (at < frame.size()) {
      pollfd p{fd_, POLLOUT | POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      if (p.revents & POLLIN) take_in();
      if (p.revents & POLLOUT) {
        const ssize_t w = ::write(fd_, frame.data() + at, frame.size() - at);
        if (w > 0) at += static_cast<std::size_t>(w);
      }
      if (closed_ && !(p.revents & POLLOUT)) return;
    }
  }

  // The next whole frame received, waiting up to `wait_ms` for one.
  bool next(std::vector<std::uint8_t>& out, int wait_ms) {
    if (!whole()) {
      pollfd p{fd_, POLLIN, 0};
      if (!closed_ && ::poll(&p, 1, wait_ms) > 0) take_in();
    }
    if (!whole()) return false;
    const std::size_t n = frame_length();
    out.assign(in_.begin() + 4, in_.begin() + 4 + static_cast<std::ptrdiff_t>(n));
    in_.erase(in_.begin(), in_.begin() + 4 + static_cast<std::ptrdiff_t>(n));
    return true;
  }

  bool closed() const { return closed_ && !whole(); }

 private:
  std::size_t frame_length() const { return kb::read_u32(in_.data()); }
  bool whole() const { return in_.size() >= 4 && in_.size() >= 4 + frame_length(); }
  void take_in() {
    std::uint8_t buf[1 << 16];
    const ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r > 0)
      in_.insert(in_.end(), buf, buf + r);
    else if (r == 0)
      closed_ = true;
  }

  int fd_;
  bool closed_ = false;
  std::vector<std::uint8_t> in_;
};

// Every frame the handle holds for its peer goes over the link.
void forward_out(const kb::BenchHandle& d, FrameLink& link) {
  for (;;) {
    KestraneCallStatus s{};
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(d.ref(), &s);
    if (b.len < 1 || b.data[0] != 1) {
      kb::release(b);
      return;
    }
    std::size_t at = 1;
    const std::string id(reinterpret_cast<const char*>(b.data) + at + 4, kb::read_u32(b.data + at));
    at += 4 + id.size();
    at += 4 + kb::read_u32(b.data + at);  // recipient
    const std::uint32_t n = kb::read_u32(b.data + at);
    link.send(b.data + at + 4, n);
    kb::release(b);
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(d.ref(), kb::raw(id), &s);
  }
}

// Frames that arrived go to the handle, each as the peer's.
bool take_in(const kb::BenchHandle& d, const std::string& peer, FrameLink& link, int wait_ms) {
  std::vector<std::uint8_t> frame;
  bool any = false;
  while (link.next(frame, any ? 0 : wait_ms)) {
    any = true;
    kb::HostEncoder e;
    e.bytes(frame.data(), frame.size());
    KestraneCallStatus s{};
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(d.ref(), kb::raw(peer), e.buffer(), &s);
    if (s.code != 0) kb::release(s.error_buf);
  }
  return any;
}

// The events waiting; whether one holds `needle`. Each text is freed at once.
bool poll_for(const kb::BenchHandle& d, std::string_view needle) { return kb::drain_counting(d, needle) > 0; }

// The file as the host passes it: one argument buffer, the length then the bytes.
KestraneByteBuffer file_argument() {
  KestraneCallStatus s{};
  KestraneByteBuffer b = ffi_kestrane_hostbind_bytebuffer_alloc(4 + kMemoryFileBytes, &s);
  for (int i = 0; i < 4; ++i) b.data[i] = static_cast<std::uint8_t>(kMemoryFileBytes >> (8 * (3 - i)));
  std::uint32_t x = 7;
  for (std::size_t i = 0; i < kMemoryFileBytes; ++i) b.data[4 + i] = static_cast<std::uint8_t>(x = x * 1664525u + 1013904223u);
  return b;
}

// One end's life in its child: the peak above its start, or 0 when the
// file did not get through.
std::uint64_t run_end(bool sender, const fs::path& root, const std::string& name, const std::string& peer, int fd) {
  alarm(900);
  const kb::BenchHandle d = kb::make_bench_handle(name, false, true, root);
  FrameLink link(fd);
  const std::uint64_t base = reset_peak();
  if (sender) {
    KestraneCallStatus s{};
    KestraneByteBuffer id =
        hostbind_kestrane_hostbind_fn_method_kestrane_send_file(d.ref(), kb::raw(peer), file_argument(), kb::raw("f.bin"), &s);
    if (s.code != 0) return 0;
    kb::release(id);
  }
  bool done = false;
  for (int round = 0; round < 2'000'000 && !done; ++round) {
    KestraneCallStatus s{};
    forward_out(d, link);
    const bool moved = take_in(d, peer, link, 5);
    hostbind_kestrane_hostbind_fn_method_kestrane_process(d.ref(), &s);
    done = poll_for(d, sender ? "\"type\":\"media_sent\"" : "\"type\":\"file_received\"");
    if (!moved && link.closed()) break;
  }
  // The last acknowledgement leaves before the receiver goes.
  forward_out(d, link);
  const std::uint64_t peak = status_bytes("VmHWM");
  return done && peak > base ? peak - base : 0;
}

void BM_FilePeakMemory(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path root = fs::path(tmp ? tmp : "/tmp") / "kestrane-file-memory-bench";
  fs::remove_all(root);
  fs::create_directories(root);
  root = fs::canonical(root);
  std::string alice, bob;
  {
    kb::BenchHandle a = kb::make_bench_handle("alice", false, true, root);
    kb::BenchHandle b = kb::make_bench_handle("bob", false, true, root);
    kb::establish(a, b, false);
    kb::drain_for(a, "");
    kb::drain_for(b, "");
    alice = a.name;
    bob = b.name;
    kb::free_bench_handle(a);
    kb::free_bench_handle(b);
  }
  std::uint64_t sender_peak = 0, receiver_peak = 0;
  for (auto _ : state) {
    int pair[2], report[2][2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || ::pipe(report[0]) != 0 || ::pipe(report[1]) != 0) {
      state.SkipWithError("no socket");
      return;
    }
    pid_t child[2];
    for (int end = 0; end < 2; ++end) {
      child[end] = ::fork();
      if (child[end] == 0) {
        ::close(pair[1 - end]);
        const std::uint64_t peak = run_end(end == 0, root, end == 0 ? "alice" : "bob", end == 0 ? bob : alice, pair[end]);
        (void)!::write(report[end][1], &peak, sizeof peak);
        std::_Exit(0);
      }
    }
    ::close(pair[0]);
    ::close(pair[1]);
    std::uint64_t peaks[2] = {0, 0};
    for (int end = 0; end < 2; ++end) {
      ::close(report[end][1]);
      if (::read(report[end][0], &peaks[end], sizeof peaks[end]) != sizeof peaks[end]) peaks[end] = 0;
      ::close(report[end][0]);
      ::waitpid(child[end], nullptr, 0);
    }
    sender_peak = peaks[0];
    receiver_peak = peaks[1];
  }
  if (sender_peak == 0 || receiver_peak == 0) state.SkipWithError("the file did not get through");
  const double mib = 1024.0 * 1024.0;
  state.counters["sender_peak_MiB"] = static_cast<double>(sender_peak) / mib;
  state.counters["receiver_peak_MiB"] = static_cast<double>(receiver_peak) / mib;
  state.counters["sender_peak_per_file_byte"] = static_cast<double>(sender_peak) / kMemoryFileBytes;
  state.counters["receiver_peak_per_file_byte"] = static_cast<double>(receiver_peak) / kMemoryFileBytes;
  fs::remove_all(root);
}
BENCHMARK(BM_FilePeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
