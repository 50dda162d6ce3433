// A 1 MiB file sent from alice to bob through the exported interface, the
// host carrying every frame (Internet relay frames, or BLE fragments at a
// 185-byte MTU), until bob holds the file and alice has heard it sent: plain
// handles, and sealed ones (MLS over file stores, a confirmed session, each
// chunk sealed under it), with the compact wire frame on (the record
// helpers' default) and off (every frame JSON, as to an older peer). Beside
// it, in the same run, the floor: a copy of the bytes, SHA-256 on both sides
// and AES-128-GCM seal and open of them. Reports MB/s, times_floor and the
// bytes on the link, both ways, per byte of file (link_bytes_per_file_byte;
// Internet frames are JSON either way).
#include <benchmark/benchmark.h>
#include <kestrane/kestrane.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../floor.h"
#include "../sealed_handles.h"

namespace {

namespace kb = kestrane::bench;
using Enc = kb::HostEncoder;
using kb::carry;
using kb::drain_for;
using kb::raw;
using kb::release;
using FileHandle = kb::BenchHandle;

constexpr std::size_t kFileBytes = 1 << 20;

// One whole transfer between the pair; the bytes on the link, both ways.
std::size_t one_transfer(const FileHandle& a, const FileHandle& b, const std::vector<std::uint8_t>& file, bool ble) {
  KestraneCallStatus s{};
  Enc data;
  data.bytes(file.data(), file.size());
  release(hostbind_kestrane_hostbind_fn_method_kestrane_send_file(a.ref(), raw(b.name), data.buffer(), raw("f.bin"), &s));
  if (s.code != 0) release(s.error_buf);
  std::size_t link = 0;
  bool received = false, sent = false;
  for (int round = 0; round < 1'000'000 && !(received && sent); ++round) {
    link += carry(a, b, ble);
    link += carry(b, a, ble);
    hostbind_kestrane_hostbind_fn_method_kestrane_process(a.ref(), &s);
    received = drain_for(b, "\"type\":\"file_received\"") || received;
    sent = drain_for(a, "\"type\":\"media_sent\"") || sent;
  }
  return link;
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
  const bool sealed = state.range(1) == 1;
  const bool compact = state.range(2) == 1;
  std::vector<std::uint8_t> file(kFileBytes), copy(kFileBytes), sealed_copy(kFileBytes + 16);
  std::uint32_t x = 7;
  for (auto& b : file) b = static_cast<std::uint8_t>(x = x * 1664525u + 1013904223u);
  std::filesystem::path root;
  if (sealed) {
    // A memory file system where there is one: the stores sync every write,
    // and a disk's sync would be timed instead of the transfer.
    char shm[] = "/dev/shm/kestrane-file-bench-XXXXXX";
    char tmp[] = "/tmp/kestrane-file-bench-XXXXXX";
    char* dir = mkdtemp(shm);
    if (!dir) dir = mkdtemp(tmp);
    if (!dir) {
      state.SkipWithError("no temporary directory");
      return;
    }
    root = dir;
  }
  FileHandle a = kb::make_bench_handle("alice", ble, sealed, root, false, compact),
             b = kb::make_bench_handle("bob", ble, sealed, root, false, compact);
  if (sealed) {
    kb::establish(a, b, ble);
  } else if (ble) {
    kb::use_ble(a, b);
    kb::use_ble(b, a);
  }
  drain_for(a, "");
  drain_for(b, "");
  std::size_t link = 0;
  kestrane::bench::floor_ratio(
      state, 1, [&] { link = one_transfer(a, b, file, ble); }, [&] { transfer_floor(file, copy, sealed_copy); });
  KestraneCallStatus s{};
  hostbind_kestrane_hostbind_fn_free_kestrane(a.h, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(b.h, &s);
  if (sealed) std::filesystem::remove_all(root);
  state.counters["MB_per_s"] = state.counters["wrapper_ns"] > 0
                                   ? static_cast<double>(kFileBytes) / state.counters["wrapper_ns"] * 1e3
                                   : 0;
  state.counters["link_bytes_per_file_byte"] = static_cast<double>(link) / kFileBytes;
}
BENCHMARK(BM_FileTransfer)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->ArgNames({"ble", "sealed", "compact"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
