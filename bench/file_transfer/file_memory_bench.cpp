// The peak memory of each end of a 100 MiB file (the largest allowed), sealed
// over the Internet link between two handles on the library's file stores,
// each end in a process of its own so that each peak is its own. The session
// is set up first in this process; then the two are started again, one per
// child, and the host of each carries frames over a socket between them.
//
// Reported per end: the largest over five runs (the heap's layout differs
// from run to run) of the peak resident set above what the process held just
// before (the sender's before its host built the file, which it passes as
// one argument buffer that the library takes over; the receiver's before the
// first chunk), in MiB and per byte of file. The hosts move each frame
// between the socket and the library's own buffers, and the receiver's takes
// the file_received text with poll_event and frees it at once, so what is
// measured is the library's.
#include <benchmark/benchmark.h>
#include <kestrane/kestrane.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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

// One end of the socket between the two children: length-prefixed frames,
// each read straight into the argument buffer the library takes and written
// straight from the buffer the library handed out, so that a host holds no
// frame twice. The sender's end reads what arrives while it sends, so the
// two never wait on each other's full socket.
class FrameLink {
 public:
  FrameLink(int fd, bool read_while_sending) : fd_(fd), read_while_sending_(read_while_sending) {}
  ~FrameLink() {
    for (KestraneByteBuffer& b : ready_) kb::release(b);
    if (filling_.data) kb::release(filling_);
  }

  void send(const std::uint8_t* data, std::size_t n) {
    std::uint8_t head[4];
    for (int i = 0; i < 4; ++i) head[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
    std::size_t at = 0;
    while (at < 4 + n && !closed_) {
      pollfd p{fd_, static_cast<short>(POLLOUT | (read_while_sending_ ? POLLIN : 0)), 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      if (p.revents & POLLIN) take_in();
      if (!(p.revents & POLLOUT)) continue;
      const ssize_t w = at < 4 ? ::write(fd_, head + at, 4 - at) : ::write(fd_, data + (at - 4), 4 + n - at);
      if (w > 0) at += static_cast<std::size_t>(w);
    }
  }

  // The next whole frame received, as the library's argument buffer (its
  // length, then its bytes), waiting up to `wait_ms` for one to begin.
  bool next(KestraneByteBuffer& out, int wait_ms) {
    for (bool begun = false; ready_.empty() && !closed_;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, begun ? 1000 : wait_ms) <= 0) {
        if (!begun && got_ == 0) break;
        continue;
      }
      take_in();
      begun = true;
    }
    if (ready_.empty()) return false;
    out = ready_.front();
    ready_.pop_front();
    return true;
  }

  bool closed() const { return closed_ && ready_.empty(); }

 private:
  // Reads what the frame being taken still needs, at most.
  void take_in() {
    if (got_ < 4) {
      const ssize_t r = ::read(fd_, head_ + got_, 4 - got_);
      if (r <= 0) {
        closed_ = closed_ || r == 0;
        return;
      }
      got_ += static_cast<std::size_t>(r);
      if (got_ < 4) return;
      length_ = kb::read_u32(head_);
      KestraneCallStatus s{};
      filling_ = ffi_kestrane_hostbind_bytebuffer_alloc(4 + length_, &s);
      std::memcpy(filling_.data, head_, 4);
    }
    const std::size_t at = got_;
    if (at < 4 + length_) {
      const ssize_t r = ::read(fd_, filling_.data + at, 4 + length_ - at);
      if (r <= 0) {
        closed_ = closed_ || r == 0;
        return;
      }
      got_ += static_cast<std::size_t>(r);
    }
    if (got_ < 4 + length_) return;
    ready_.push_back(filling_);
    filling_ = {};
    got_ = 0;
  }

  int fd_;
  bool read_while_sending_;
  bool closed_ = false;
  std::uint8_t head_[4] = {0, 0, 0, 0};
  std::size_t got_ = 0;
  std::size_t length_ = 0;
  KestraneByteBuffer filling_{};
  std::deque<KestraneByteBuffer> ready_;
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
  KestraneByteBuffer frame{};
  bool any = false;
  while (link.next(frame, any ? 0 : wait_ms)) {
    any = true;
    KestraneCallStatus s{};
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(d.ref(), kb::raw(peer), frame, &s);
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
  FrameLink link(fd, sender);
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
    if (peaks[0] == 0 || peaks[1] == 0) {
      state.SkipWithError("the file did not get through");
      return;
    }
    sender_peak = std::max(sender_peak, peaks[0]);
    receiver_peak = std::max(receiver_peak, peaks[1]);
  }
  const double mib = 1024.0 * 1024.0;
  state.counters["sender_peak_MiB"] = static_cast<double>(sender_peak) / mib;
  state.counters["receiver_peak_MiB"] = static_cast<double>(receiver_peak) / mib;
  state.counters["sender_peak_per_file_byte"] = static_cast<double>(sender_peak) / kMemoryFileBytes;
  state.counters["receiver_peak_per_file_byte"] = static_cast<double>(receiver_peak) / kMemoryFileBytes;
  fs::remove_all(root);
}
BENCHMARK(BM_FilePeakMemory)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
