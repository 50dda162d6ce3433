// Messages per second through the C interface with MLS on: one handle seals
// for the other (mls_encrypt_for_user) and the other opens it (mls_decrypt),
// both over the library's sealed file stores, the session set up once.

#include <benchmark/benchmark.h>
#include <kestrane/kestrane.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// Seals messages on one handle and opens them on another, with the arguments encoded by hand for
// the C exports. The put helpers build big-endian bytes, buffer hands them to the library, and
// take copies a result out and frees it before Reader walks its fields. Pair sets up the session
// in a fixed order: both handles over their own stores, b's key package into a, a first message
// sealed, the Welcome joined by b, then that message opened. The timed loop afterwards only seals
// and opens, and a failed call on the way ends the program through check.
KestraneCallStatus fresh() {
  KestraneCallStatus s;
  std::memset(&s, 0, sizeof s);
  return s;
}

KestraneByteBuffer buffer(const Bytes& b) {
  KestraneCallStatus s = fresh();
  return ffi_kestrane_hostbind_bytebuffer_from_bytes(KestraneHostBytes{static_cast<std::int32_t>(b.size()), b.data()}, &s);
}

KestraneByteBuffer text(const std::string& t) { return buffer(Bytes(t.begin(), t.end())); }

// Takes ownership: the bytes are copied out and the library buffer freed, so the argument must not
// be used afterwards.
Bytes take(KestraneByteBuffer b) {
  Bytes out(b.data, b.data + b.len);
  KestraneCallStatus s = fresh();
  ffi_kestrane_hostbind_bytebuffer_free(b, &s);
  return out;
}

void put_u32(Bytes& e, std::uint32_t v) {
  // Most significant byte first, so 64 is written as 00 00 00 40.
  for (int i = 3; i >= 0; --i) e.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& e, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) e.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_blob(Bytes& e, const Bytes& b) {
  // A 32-bit length goes ahead of the bytes: "bob" becomes 00 00 00 03 and then its three letters.
  put_u32(e, static_cast<std::uint32_t>(b.size()));
  e.insert(e.end(), b.begin(), b.end());
}
void put_str(Bytes& e, const std::string& s) { put_blob(e, Bytes(s.begin(), s.end())); }

struct Reader {
  // Only a reference, so the vector must outlive the reader; callers keep it in a named local.
  const Bytes& b;
  std::size_t at = 0;
  std::uint64_t uint(int width) {
    std::uint64_t v = 0;
    // Stops at the end of the data: with only 01 02 left, uint(4) gives 0x0102.
    for (int i = 0; i < width && at < b.size(); ++i) v = (v << 8) | b[at++];
    return v;
  }
  Bytes blob() {
    const std::size_t n = uint(4);
    Bytes out(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return out;
  }
  std::string str() {
    Bytes raw = blob();
    return std::string(raw.begin(), raw.end());
  }
};

void check(KestraneCallStatus& s, const char* what) {
  if (s.code == 0) return;
  std::fprintf(stderr, "mls_message_bench: %s failed with status %d\n", what, s.code);
  std::abort();
}

KestraneByteBuffer config(const std::string& user) {
  // The fields carry no names, so order and width are the whole format: one byte more or less here
  // shifts everything after it.
  Bytes e;
  put_str(e, "bench.app");
  put_str(e, user);
  for (int i = 0; i < 4; ++i) e.push_back(1);
  for (std::uint8_t b : {0, 0, 8, 1, 0, 0, 1}) e.push_back(b);
  put_u64(e, 32);
  put_u64(e, 256);
  put_u64(e, 60000);
  put_u32(e, 1);
  e.push_back(0);
  put_u32(e, 64);
  for (int i = 0; i < 15; ++i) e.push_back(0);
  return buffer(e);
}

std::uint64_t clone(std::uint64_t h) {
  KestraneCallStatus s = fresh();
  // The method calls are given a clone, so the original handle stays with its holder until ~Pair
  // frees it.
  return hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s);
}

std::uint64_t handle(const std::string& user, const fs::path& root) {
  KestraneCallStatus s = fresh();
  std::uint64_t h = hostbind_kestrane_hostbind_fn_constructor_kestrane_new(config(user), &s);
  check(s, "constructing a handle");
  Bytes key(32, 0x5A), key_arg;
  // The key travels with its own length, 00 00 00 20 and then 32 bytes, while the strings passed
  // through text go without one.
  put_blob(key_arg, key);
  s = fresh();
  hostbind_kestrane_hostbind_fn_method_kestrane_initialize_mls_with_file_stores(
      clone(h), text((root / (user + "-mls")).string()), text((root / (user + "-state")).string()), buffer(key_arg), &s);
  check(s, "initialize_mls_with_file_stores");
  return h;
}

std::string address_of(std::uint64_t h) {
  KestraneCallStatus s = fresh();
  Bytes b = take(hostbind_kestrane_hostbind_fn_method_kestrane_local_address(clone(h), &s));
  check(s, "local_address");
  Reader r{b};
  // An optional string: a leading 1 means present, and the length and text follow.
  if (r.uint(1) != 1) std::abort();
  return r.str();
}

// Two handles with a session: B's key package imported by A, A's first
// message carrying the session, B joined from the parked Welcome.
struct Pair {
  fs::path root;
  std::uint64_t a = 0, b = 0;
  std::string a_addr, b_addr;

  explicit Pair(const fs::path& dir) : root(dir) {
    // The path is the same on each run, so stores left by an interrupted one are cleared before
    // the handles open theirs.
    fs::remove_all(root);
    fs::create_directories(root);
    a = handle("alice", root);
    b = handle("bob", root);
    a_addr = address_of(a);
    b_addr = address_of(b);
    KestraneCallStatus s = fresh();
    Bytes kp = take(hostbind_kestrane_hostbind_fn_method_kestrane_mls_generate_key_package(clone(b), &s));
    check(s, "mls_generate_key_package");
    Reader r{kp};
    // Two strings come before the key package in the record; reading them moves the cursor on to
    // the blob that a needs.
    r.str();
    r.str();
    Bytes arg;
    put_blob(arg, r.blob());
    s = fresh();
    hostbind_kestrane_hostbind_fn_method_kestrane_mls_import_key_package(clone(a), text(b_addr), buffer(arg), &s);
    check(s, "mls_import_key_package");
    // seal also joins b on this first call, so b has the session by the time open runs.
    open(seal("first"));
  }
  ~Pair() {
    KestraneCallStatus s = fresh();
    hostbind_kestrane_hostbind_fn_free_kestrane(a, &s);
    hostbind_kestrane_hostbind_fn_free_kestrane(b, &s);
    fs::remove_all(root);
  }

  // The EncryptedMessage record as returned, ready to hand back.
  Bytes seal(const std::string& plaintext) {
    Bytes arg;
    put_str(arg, plaintext);
    KestraneCallStatus s = fresh();
    Bytes sealed = take(hostbind_kestrane_hostbind_fn_method_kestrane_mls_encrypt_for_user(clone(a), text(b_addr),
                                                                                           buffer(arg), &s));
    check(s, "mls_encrypt_for_user");
    // The Welcome is parked by the first encrypt, so the join can't come earlier, yet it must come
    // before b opens the message.
    if (!joined) join();
    return sealed;
  }
  void join() {
    KestraneCallStatus s = fresh();
    Bytes parked = take(hostbind_kestrane_hostbind_fn_method_kestrane_mls_get_pending_welcome(clone(a), text(b_addr), &s));
    check(s, "mls_get_pending_welcome");
    if (parked.empty() || parked[0] != 1) std::abort();
    // Drops the presence byte; the rest is already in the form the join takes.
    Bytes welcome(parked.begin() + 1, parked.end());
    s = fresh();
    take(hostbind_kestrane_hostbind_fn_method_kestrane_mls_join_session(clone(b), buffer(welcome), &s));
    check(s, "mls_join_session");
    joined = true;
  }
  std::size_t open(const Bytes& sealed) {
    KestraneCallStatus s = fresh();
    Bytes plain = take(hostbind_kestrane_hostbind_fn_method_kestrane_mls_decrypt(clone(b), buffer(sealed), &s));
    check(s, "mls_decrypt");
    return plain.size();
  }
  bool joined = false;
};

fs::path bench_root() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp ? tmp : "/tmp") / "kestrane-mls-message-bench";
}

// One message: sealed by A and opened by B, each call a C export with its
// durable writes.
void BM_MlsMessageThroughCInterface(benchmark::State& state) {
  Pair pair(bench_root());
  const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'm');
  std::size_t opened = 0;
  // The inner call finishes first, so one message is sealed and opened before the next. The sum
  // keeps the results in use.
  for (auto _ : state) opened += pair.open(pair.seal(plaintext));
  benchmark::DoNotOptimize(opened);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // Counts plaintext bytes only, not the larger sealed record.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Rates go by wall clock, since waiting on durable writes takes little CPU time.
BENCHMARK(BM_MlsMessageThroughCInterface)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
