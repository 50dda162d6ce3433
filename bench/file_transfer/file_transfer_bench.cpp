// A 1 MiB file sent from alice to bob through the exported interface (plain
// handles: the sealed road adds one AES-128-GCM seal and open per chunk), the
// host carrying every frame (Internet frames, or BLE fragments), until bob
// holds the file and alice has heard it sent. Beside it, in the same run,
// the floor: a copy of the bytes, SHA-256 on both sides and AES-128-GCM seal
// and open of them. Reports MB/s, times_floor and the bytes on the wire per
// byte of file.
#include <benchmark/benchmark.h>
#include <kestrane/kestrane.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../floor.h"
#include "../host_wire.h"

namespace {

using Enc = kestrane::bench::HostEncoder;
using kestrane::bench::raw;
using kestrane::bench::read_u32;
using kestrane::bench::release;

constexpr std::size_t kFileBytes = 1 << 20;

struct FileHandle {
  std::string name;
  std::uint64_t h = 0;
  std::uint64_t ref() const {
    KestraneCallStatus s{};
    return hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s);
  }
};

FileHandle make_file_handle(const std::string& name, bool ble) {
  Enc e;
  kestrane::bench::config_head(e, name, {ble, false, !ble, false, false, false});
  for (int i = 0; i < 15; ++i) e.u8(0);
  KestraneCallStatus s{};
  FileHandle d{name, hostbind_kestrane_hostbind_fn_constructor_kestrane_new(e.buffer(), &s)};
  hostbind_kestrane_hostbind_fn_method_kestrane_start(d.ref(), &s);
  if (ble) {
    hostbind_kestrane_hostbind_fn_method_kestrane_ble_status_changed(d.ref(), 1, &s);
    hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(d.ref(), raw(name == "alice" ? "bob" : "alice"),
                                                                      -50, &s);
  } else {
    hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(d.ref(), 1, &s);
  }
  return d;
}

// Every waiting event; whether one of them holds `needle`.
bool drain_for(const FileHandle& d, const char* needle) {
  bool seen = false;
  for (;;) {
    KestraneCallStatus s{};
    KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_poll_event(d.ref(), &s);
    const bool present = b.len > 5 && b.data[0] == 1;
    if (present) {
      const std::string_view text(reinterpret_cast<const char*>(b.data) + 5, read_u32(b.data + 1));
      seen = seen || text.find(needle) != std::string_view::npos;
    }
    release(b);
    if (!present) return seen;
  }
}

// Moves what `from` holds for its peer to `to`; the bytes moved.
std::size_t carry(const FileHandle& from, const FileHandle& to, bool ble) {
  std::size_t bytes = 0;
  for (;;) {
    KestraneCallStatus s{};
    KestraneByteBuffer b = ble ? hostbind_kestrane_hostbind_fn_method_kestrane_ble_get_next_fragment(from.ref(), &s)
                               : hostbind_kestrane_hostbind_fn_method_kestrane_internet_get_next_message(from.ref(), &s);
    if (b.len < 1 || b.data[0] != 1) {
      release(b);
      return bytes;
    }
    std::size_t at = 1;
    std::string id(reinterpret_cast<const char*>(b.data) + at + 4, read_u32(b.data + at));
    at += 4 + id.size();
    if (!ble) at += 4 + read_u32(b.data + at);  // recipient
    const std::uint32_t n = read_u32(b.data + at);
    Enc e;
    e.bytes(b.data + at + 4, n);
    release(b);
    bytes += n;
    if (ble) {
      hostbind_kestrane_hostbind_fn_method_kestrane_ble_fragment_received(to.ref(), raw(from.name), e.buffer(), &s);
    } else {
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_confirm_sent(from.ref(), raw(id), &s);
      hostbind_kestrane_hostbind_fn_method_kestrane_internet_message_received(to.ref(), raw(from.name), e.buffer(), &s);
    }
    if (s.code != 0) release(s.error_buf);
  }
}

// One whole transfer between the pair; the bytes alice put on the wire.
std::size_t one_transfer(const FileHandle& a, const FileHandle& b, const std::vector<std::uint8_t>& file, bool ble) {
  KestraneCallStatus s{};
  Enc data;
  data.bytes(file.data(), file.size());
  release(hostbind_kestrane_hostbind_fn_method_kestrane_send_file(a.ref(), raw("bob"), data.buffer(), raw("f.bin"), &s));
  if (s.code != 0) release(s.error_buf);
  std::size_t wire = 0;
  bool received = false, sent = false;
  for (int round = 0; round < 1'000'000 && !(received && sent); ++round) {
    wire += carry(a, b, ble);
    carry(b, a, ble);
    hostbind_kestrane_hostbind_fn_method_kestrane_process(a.ref(), &s);
    received = drain_for(b, "\"type\":\"file_received\"") || received;
    sent = drain_for(a, "\"type\":\"media_sent\"") || sent;
  }
  return wire;
}

// Copy, SHA-256 at both ends, AES-128-GCM seal and open.
void transfer_floor(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& copy,
                    std::vector<std::uint8_t>& sealed) {
  std::memcpy(copy.data(), file.data(), file.size());
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(file.data(), file.size(), digest, &n, EVP_sha256(), nullptr);
  benchmark::DoNotOptimize(digest);
  const unsigned char key[16] = {3}, iv[12] = {4};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, copy.data(), static_cast<int>(copy.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  unsigned char tag[16];
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
  EVP_DecryptUpdate(ctx, copy.data(), &len, sealed.data(), static_cast<int>(copy.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
  benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, copy.data() + len, &len));
  EVP_CIPHER_CTX_free(ctx);
  EVP_Digest(copy.data(), copy.size(), digest, &n, EVP_sha256(), nullptr);
  benchmark::DoNotOptimize(digest);
}

void BM_FileTransfer(benchmark::State& state) {
  const bool ble = state.range(0) == 1;
  std::vector<std::uint8_t> file(kFileBytes), copy(kFileBytes), sealed(kFileBytes + 16);
  std::uint32_t x = 7;
  for (auto& b : file) b = static_cast<std::uint8_t>(x = x * 1664525u + 1013904223u);
  FileHandle a = make_file_handle("alice", ble), b = make_file_handle("bob", ble);
  drain_for(a, "");
  drain_for(b, "");
  std::size_t wire = 0;
  kestrane::bench::floor_ratio(
      state, 1, [&] { wire = one_transfer(a, b, file, ble); }, [&] { transfer_floor(file, copy, sealed); });
  KestraneCallStatus s{};
  hostbind_kestrane_hostbind_fn_free_kestrane(a.h, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(b.h, &s);
  state.counters["MB_per_s"] = state.counters["wrapper_ns"] > 0
                                   ? static_cast<double>(kFileBytes) / state.counters["wrapper_ns"] * 1e3
                                   : 0;
  state.counters["wire_bytes_per_file_byte"] = static_cast<double>(wire) / kFileBytes;
}
BENCHMARK(BM_FileTransfer)->Arg(0)->Arg(1)->ArgName("ble")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
