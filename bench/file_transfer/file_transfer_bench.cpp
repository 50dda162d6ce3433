// A 1 MiB file sent from alice to bob through the exported interface, the
// host carrying every frame (Internet frames, or BLE fragments at a 185-byte
// MTU), until bob holds the file and alice has heard it sent: plain handles,
// and sealed ones (MLS over file stores, a confirmed session, each chunk
// sealed under it). Beside it, in the same run, the floor: a copy of the
// bytes, SHA-256 on both sides and AES-128-GCM seal and open of them.
// Reports MB/s, times_floor and the bytes on the wire per byte of file.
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
#include "../host_wire.h"

namespace {

using Enc = kestrane::bench::HostEncoder;
using kestrane::bench::raw;
using kestrane::bench::read_u32;
using kestrane::bench::release;

constexpr std::size_t kFileBytes = 1 << 20;

struct FileHandle {
  std::string name;  // the address once MLS is up
  std::uint64_t h = 0;
  std::uint64_t ref() const {
    KestraneCallStatus s{};
    return hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s);
  }
};

constexpr std::uint32_t kBleMtu = 185;

void use_ble(const FileHandle& d, const FileHandle& peer) {
  KestraneCallStatus s{};
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_status_changed(d.ref(), 1, &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_peer_discovered(d.ref(), raw(peer.name), -50, &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_ble_set_peer_mtu(d.ref(), raw(peer.name), kBleMtu, &s);
}

// Sealed handles run MLS over file stores under `root`, with the Internet
// on beside BLE to set their session up.
FileHandle make_file_handle(const std::string& name, bool ble, bool sealed, const std::filesystem::path& root) {
  Enc e;
  e.str("com.example.bench");
  e.str(name);
  for (bool b : {ble, false, !ble || sealed, false, false, false}) e.u8(b);
  e.u8(8);
  for (int i = 0; i < 4; ++i) e.u8(sealed);  // encryption, key exchange, queue until session, require it
  e.u64(32);
  e.u64(256);
  e.u64(60'000);
  e.u32(1);
  e.u8(0);
  e.u32(64);
  for (int i = 0; i < 15; ++i) e.u8(0);
  KestraneCallStatus s{};
  FileHandle d{name, hostbind_kestrane_hostbind_fn_constructor_kestrane_new(e.buffer(), &s)};
  if (sealed) {
    Enc key;
    key.u32(32);
    for (int i = 0; i < 32; ++i) key.u8(0x5A);
    hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls_with_file_stores(
        d.ref(), raw((root / (name + "-mls")).string()), raw((root / (name + "-state")).string()), key.buffer(), &s);
    KestraneByteBuffer a = hostbind_kestrane_hostbind_fn_method_kestrane_local_address(d.ref(), &s);
    if (s.code == 0 && a.len > 5 && a.data[0] == 1)
      d.name.assign(reinterpret_cast<const char*>(a.data) + 5, read_u32(a.data + 1));
    release(a);
  }
  hostbind_kestrane_hostbind_fn_method_kestrane_start(d.ref(), &s);
  if (!ble || sealed) hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(d.ref(), 1, &s);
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
  release(hostbind_kestrane_hostbind_fn_method_kestrane_send_file(a.ref(), raw(b.name), data.buffer(), raw("f.bin"), &s));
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

// Alice makes herself known, then sets the session up over the Internet;
// a BLE pair then leaves the Internet for BLE.
void establish(const FileHandle& a, const FileHandle& b, bool ble) {
  KestraneCallStatus s{};
  Enc online;
  online.u32(1);
  release(hostbind_kestrane_hostbind_fn_method_kestrane_send_presence_update(a.ref(), raw(b.name), online.buffer(), &s));
  for (int round = 0; round < 16; ++round) {
    if (round == 4) release(hostbind_kestrane_hostbind_fn_method_kestrane_establish_secure_session(a.ref(), raw(b.name), &s));
    carry(a, b, false);
    carry(b, a, false);
    hostbind_kestrane_hostbind_fn_method_kestrane_process(a.ref(), &s);
    hostbind_kestrane_hostbind_fn_method_kestrane_process(b.ref(), &s);
  }
  if (!ble) return;
  for (const FileHandle* d : {&a, &b}) hostbind_kestrane_hostbind_fn_method_kestrane_internet_status_changed(d->ref(), 0, &s);
  use_ble(a, b);
  use_ble(b, a);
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
  FileHandle a = make_file_handle("alice", ble, sealed, root), b = make_file_handle("bob", ble, sealed, root);
  if (sealed) {
    establish(a, b, ble);
  } else if (ble) {
    use_ble(a, b);
    use_ble(b, a);
  }
  drain_for(a, "");
  drain_for(b, "");
  std::size_t wire = 0;
  kestrane::bench::floor_ratio(
      state, 1, [&] { wire = one_transfer(a, b, file, ble); }, [&] { transfer_floor(file, copy, sealed_copy); });
  KestraneCallStatus s{};
  hostbind_kestrane_hostbind_fn_free_kestrane(a.h, &s);
  hostbind_kestrane_hostbind_fn_free_kestrane(b.h, &s);
  if (sealed) std::filesystem::remove_all(root);
  state.counters["MB_per_s"] = state.counters["wrapper_ns"] > 0
                                   ? static_cast<double>(kFileBytes) / state.counters["wrapper_ns"] * 1e3
                                   : 0;
  state.counters["wire_bytes_per_file_byte"] = static_cast<double>(wire) / kFileBytes;
}
BENCHMARK(BM_FileTransfer)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"ble", "sealed"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
