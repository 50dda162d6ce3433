// The MLS and protocol-state stores over the host's storage providers,
// driven through registered callback tables the way a host registers them,
// with scripted answers.
#include "ffi/host_storage.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ffi/call.h"
#include "ffi/callback_call.h"
#include "kestrane/kestrane.h"

namespace kestrane::ffi {
namespace {

using base::Bytes;
using MlsKind = protocol::MlsStorageError::Kind;
using StateKind = protocol::ProtocolStateError::Kind;

// ---------------------------------------------------------------- the scripted host

struct Answer {
  // Success with nothing written is the default; out goes through the call's out pointer and error
  // into the status's error buffer, each skipped when empty.
  std::int8_t code = KESTRANE_CALL_SUCCESS;
  Bytes out;
  Bytes error;
};

// One call as the host saw it. The arguments are the raw buffer contents, so a stored value
// appears with its length prefix, while labels and keys are bare text. Defaulted equality lets a
// test compare the whole call list at once.
struct HostCallRecord {
  std::string method;
  std::vector<std::string> args;
  bool operator==(const HostCallRecord&) const = default;
};

// Answers are used from the front, one per call, whichever store makes it; calls and released grow
// until a test clears them or assigns a fresh ScriptedHost.
struct ScriptedHost {
  std::deque<Answer> answers;
  std::vector<HostCallRecord> calls;
  std::vector<std::uint64_t> released;
};
// Global because the callback tables hold plain function pointers, which cannot carry a test's
// state.
ScriptedHost host;

// Buffers handed to the library are made by its own from_bytes function, so that the receiver can
// free them with the matching call.
KestraneByteBuffer host_buffer(const Bytes& b) {
  if (b.empty()) return {0, 0, nullptr};
  KestraneCallStatus s{0, {0, 0, nullptr}};
  return ffi_kestrane_hostbind_bytebuffer_from_bytes({static_cast<std::int32_t>(b.size()), b.data()}, &s);
}

// Copies the text out and then frees the buffer, so it may be called once per buffer. The length
// is passed explicitly because the bytes may contain zeros.
std::string take(KestraneByteBuffer b) {
  std::string text(reinterpret_cast<const char*>(b.data), b.len);
  KestraneCallStatus s{0, {0, 0, nullptr}};
  ffi_kestrane_hostbind_bytebuffer_free(b, &s);
  return text;
}

// The common body of the callbacks: records the call, then plays the next scripted answer. When
// the script has run out, it reports success and leaves the out pointer untouched.
void answer(const char* method, std::vector<std::string> args, KestraneByteBuffer* out, KestraneCallStatus* st) {
  host.calls.push_back({method, std::move(args)});
  Answer a;
  if (!host.answers.empty()) {
    a = std::move(host.answers.front());
    host.answers.pop_front();
  }
  if (out != nullptr && !a.out.empty()) *out = host_buffer(a.out);
  st->code = a.code;
  if (!a.error.empty()) st->error_buf = host_buffer(a.error);
}

void host_release(std::uint64_t handle) { host.released.push_back(handle); }
// A clone keeps its original's handle, so released would not tell the two apart.
std::uint64_t host_clone(std::uint64_t handle) { return handle; }
// The handle is ignored and both tables use these same functions, so calls from the MLS store and
// the state store land in one list in the order made. Each callback takes, and so frees, every
// buffer argument it is given.
void host_store(std::uint64_t, KestraneByteBuffer a, KestraneByteBuffer b, KestraneByteBuffer v, void*,
                KestraneCallStatus* st) {
  answer("store", {take(a), take(b), take(v)}, nullptr, st);
}
void host_load(std::uint64_t, KestraneByteBuffer a, KestraneByteBuffer b, KestraneByteBuffer* out,
               KestraneCallStatus* st) {
  answer("load", {take(a), take(b)}, out, st);
}
void host_delete(std::uint64_t, KestraneByteBuffer a, KestraneByteBuffer b, void*, KestraneCallStatus* st) {
  answer("delete", {take(a), take(b)}, nullptr, st);
}
void host_list_keys(std::uint64_t, KestraneByteBuffer a, KestraneByteBuffer* out, KestraneCallStatus* st) {
  answer("list_keys", {take(a)}, out, st);
}

const KestraneVTableMlsStorageProvider kMlsTable = {host_release, host_clone, host_store,
                                                    host_load,    host_delete, host_list_keys};
const KestraneVTableProtocolStateStorageProvider kStateTable = {host_release, host_clone, host_store,
                                                                host_load,    host_delete, host_list_keys};

// Answers as the host encodes them.
void be32(Bytes& b, std::uint32_t n) {
  // Most significant byte first: 258 becomes 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(n >> shift));
}
Answer ok(Bytes out = {}) { return {KESTRANE_CALL_SUCCESS, std::move(out), {}}; }
// The encoded index is the enum's value plus one, written as four bytes with nothing after it; a
// trailing byte makes the error unreadable, as a case further down shows.
Answer host_error(StorageProviderError e) {
  Answer a{KESTRANE_CALL_ERROR, {}, {}};
  be32(a.error, static_cast<std::uint32_t>(e) + 1);
  return a;
}
// An unexpected failure carries its text bare, without the length prefix that values and keys
// have.
Answer host_failure(const std::string& text) {
  return {KESTRANE_CALL_UNEXPECTED_ERROR, {}, Bytes(text.begin(), text.end())};
}
// An absent value is the single tag byte 0, which differs from a present value of zero bytes: that
// is tag 1 followed by a length of 0.
Bytes nothing() { return {0}; }
// Tag 1, the length, then the bytes: 0x41, 0x42 becomes 1, 0, 0, 0, 2, 0x41, 0x42.
Bytes some(const Bytes& v) {
  Bytes b{1};
  be32(b, static_cast<std::uint32_t>(v.size()));
  b.insert(b.end(), v.begin(), v.end());
  return b;
}
// The number of keys, then each key's length and bytes. The keys "a" and "" become 0, 0, 0, 2,
// then 0, 0, 0, 1, 'a', then 0, 0, 0, 0.
Bytes key_list(const std::vector<std::string>& keys) {
  Bytes b;
  be32(b, static_cast<std::uint32_t>(keys.size()));
  for (const auto& k : keys) {
    be32(b, static_cast<std::uint32_t>(k.size()));
    b.insert(b.end(), k.begin(), k.end());
  }
  return b;
}

constexpr const char* kLabel = "label-3";
constexpr const char* kKey = "key-7";

class HostStorage : public ::testing::Test {
 protected:
  // Gives each test an empty script and registers both tables. One test also calls this and
  // TearDown itself, to run cases without tables and to start the next case afresh.
  void SetUp() override {
    host = ScriptedHost{};
    hostbind_kestrane_hostbind_fn_init_callback_vtable_mlsstorageprovider(&kMlsTable);
    hostbind_kestrane_hostbind_fn_init_callback_vtable_protocolstatestorageprovider(&kStateTable);
  }
  void TearDown() override {
    hostbind_kestrane_hostbind_fn_init_callback_vtable_mlsstorageprovider(nullptr);
    hostbind_kestrane_hostbind_fn_init_callback_vtable_protocolstatestorageprovider(nullptr);
  }

 public:
  // GoogleTest builds the fixture before SetUp, so these are wrapped while no table is registered
  // yet; the table has to be looked up when an operation runs. They are public because the case
  // lambdas below reach them through a HostStorage&, which protected access would refuse.
  HostMlsStorage mls{MlsStorageProvider::wrap(11)};
  HostProtocolStateStorage state{ProtocolStateStorageProvider::wrap(12)};
};

enum class Op { Store, Load, Delete, ListKeys };

// Runs one operation on either store and gives its error, or nullopt if it succeeded. The error
// type is taken from list_keys inside decltype, which is not evaluated and so makes no host call.
template <class Store>
auto failure_of(Store& store, Op op) {
  using Error = std::decay_t<decltype(store.list_keys("").error())>;
  // Generic because the operations succeed with different types: nothing, an optional value or a
  // list of keys.
  auto error = [](auto result) -> std::optional<Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  switch (op) {
    case Op::Store: return error(store.store(kLabel, kKey, Bytes{1}));
    case Op::Load: return error(store.load(kLabel, kKey));
    case Op::Delete: return error(store.remove(kLabel, kKey));
    // ListKeys leaves the switch for the return below, so that each path through the function ends
    // in a return.
    case Op::ListKeys: break;
  }
  return error(store.list_keys(kLabel));
}

// ---------------------------------------------------------------- tests

TEST_F(HostStorage, HostErrorsTranslateByValueAndOperation) {
  using E = StorageProviderError;
  // KeyNotFound and CorruptedData keep their own kind whatever the operation. The other three take
  // the kind of the operation, with listing counted as a load: a host that answers StoreFailed to
  // a load yields LoadFailed with the text "Store failed". The text for KeyNotFound is the key
  // asked for, and empty when listing, which has no key.
  struct Case {
    E host;
    Op op;
    MlsKind mls;
    StateKind state;
    const char* text;
  };
  // The variant follows the operation; the text follows the host's value.
  const Case cases[] = {
      {E::StoreFailed, Op::Store, MlsKind::StoreFailed, StateKind::StoreFailed, "Store failed"},
      {E::StoreFailed, Op::Load, MlsKind::LoadFailed, StateKind::LoadFailed, "Store failed"},
      {E::StoreFailed, Op::Delete, MlsKind::DeleteFailed, StateKind::DeleteFailed, "Store failed"},
      {E::StoreFailed, Op::ListKeys, MlsKind::LoadFailed, StateKind::LoadFailed, "Store failed"},
      {E::LoadFailed, Op::Store, MlsKind::StoreFailed, StateKind::StoreFailed, "Load failed"},
      {E::LoadFailed, Op::Load, MlsKind::LoadFailed, StateKind::LoadFailed, "Load failed"},
      {E::LoadFailed, Op::Delete, MlsKind::DeleteFailed, StateKind::DeleteFailed, "Load failed"},
      {E::LoadFailed, Op::ListKeys, MlsKind::LoadFailed, StateKind::LoadFailed, "Load failed"},
      {E::DeleteFailed, Op::Store, MlsKind::StoreFailed, StateKind::StoreFailed, "Delete failed"},
      {E::DeleteFailed, Op::Load, MlsKind::LoadFailed, StateKind::LoadFailed, "Delete failed"},
      {E::DeleteFailed, Op::Delete, MlsKind::DeleteFailed, StateKind::DeleteFailed, "Delete failed"},
      {E::DeleteFailed, Op::ListKeys, MlsKind::LoadFailed, StateKind::LoadFailed, "Delete failed"},
      {E::KeyNotFound, Op::Store, MlsKind::KeyNotFound, StateKind::NotFound, kKey},
      {E::KeyNotFound, Op::Load, MlsKind::KeyNotFound, StateKind::NotFound, kKey},
      {E::KeyNotFound, Op::Delete, MlsKind::KeyNotFound, StateKind::NotFound, kKey},
      {E::KeyNotFound, Op::ListKeys, MlsKind::KeyNotFound, StateKind::NotFound, ""},
      {E::CorruptedData, Op::Store, MlsKind::CorruptedData, StateKind::Corrupted, "Data corrupted"},
      {E::CorruptedData, Op::Load, MlsKind::CorruptedData, StateKind::Corrupted, "Data corrupted"},
      {E::CorruptedData, Op::Delete, MlsKind::CorruptedData, StateKind::Corrupted, "Data corrupted"},
      {E::CorruptedData, Op::ListKeys, MlsKind::CorruptedData, StateKind::Corrupted, "Data corrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "host " << variant_name(c.host) << ", op " << static_cast<int>(c.op));
    // The same error twice, first for the MLS store and then for the state store.
    host.answers = {host_error(c.host), host_error(c.host)};
    host.calls.clear();
    auto m = failure_of(mls, c.op);
    auto s = failure_of(state, c.op);
    ASSERT_TRUE(m && s);
    EXPECT_EQ(*m, protocol::MlsStorageError(c.mls, c.text));
    EXPECT_EQ(*s, protocol::ProtocolStateError(c.state, c.text));
    EXPECT_EQ(host.calls.size(), 2u) << "one host call each, never retried";
  }

  // The table compares kind and text; this checks the full message, where a prefix naming the
  // operation comes before the host's text.
  host.answers = {host_error(E::LoadFailed)};
  EXPECT_EQ(state.load("outbox", "m1").error().display(), "Failed to load protocol state: Load failed");
}

TEST_F(HostStorage, ArgumentsAndValuesPassUnchanged) {
  const Bytes value{0, 1, 0xFF};
  // Three value bytes behind a four-byte length of 3. The size 7 is spelled out because the string
  // starts with a zero byte and would otherwise end up empty.
  const std::string value_arg("\0\0\0\x03\x00\x01\xFF", 7);
  // In the order of the calls below: two stores, two removes, then one list for each store. The
  // empty key in the first list must survive as a key of its own.
  host.answers = {ok(), ok(), ok(), ok(), ok(key_list({"a", ""})), ok(key_list({"b"}))};
  ASSERT_TRUE(mls.store(kLabel, kKey, value));
  ASSERT_TRUE(state.store("outbox", "m1", value));
  ASSERT_TRUE(mls.remove(kLabel, kKey));
  ASSERT_TRUE(state.remove("outbox", "m1"));
  EXPECT_EQ(*mls.list_keys(kLabel), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(*state.list_keys("outbox"), (std::vector<std::string>{"b"}));
  const std::vector<HostCallRecord> expected = {
      {"store", {kLabel, kKey, value_arg}},  {"store", {"outbox", "m1", value_arg}},
      {"delete", {kLabel, kKey}},            {"delete", {"outbox", "m1"}},
      {"list_keys", {kLabel}},               {"list_keys", {"outbox"}},
  };
  EXPECT_EQ(host.calls, expected);
}

TEST_F(HostStorage, NothingAndZeroBytesAreToldApart) {
  host.answers = {ok(nothing()), ok(nothing()), ok(nothing())};
  EXPECT_EQ(*mls.load(kLabel, kKey), std::nullopt);
  EXPECT_EQ(*state.load("outbox", "m1"), std::nullopt);
  // There is no callback for contains: it is answered by a load, with an absent value meaning
  // false.
  EXPECT_FALSE(*mls.contains(kLabel, kKey));

  host.answers = {ok(some({})), ok(some({})), ok(some({})), ok(some({0x41, 0x42}))};
  EXPECT_EQ(*mls.load(kLabel, kKey), Bytes{});
  EXPECT_EQ(*state.load("outbox", "m1"), Bytes{});
  EXPECT_TRUE(*mls.contains(kLabel, kKey)) << "an empty value is present";
  EXPECT_EQ(*mls.load(kLabel, kKey), (Bytes{0x41, 0x42}));

  // A failed load is passed on by contains as an error, not turned into false.
  host.answers = {host_error(StorageProviderError::CorruptedData)};
  EXPECT_EQ(mls.contains(kLabel, kKey).error(), protocol::MlsStorageError(MlsKind::CorruptedData, "Data corrupted"));
  // Three loads, four loads and this last one; the list was not cleared in between.
  EXPECT_EQ(host.calls.size(), 8u) << "one host call per operation";
  EXPECT_EQ(host.calls.back(), (HostCallRecord{"load", {kLabel, kKey}}));
}

TEST_F(HostStorage, RemoveAllStopsAtTheFirstFailingDelete) {
  // Answers the listing, the delete of a and the delete of b. The error names the key that failed,
  // b, and the delete of a is not undone.
  host.answers = {ok(key_list({"a", "b", "c"})), ok(), host_error(StorageProviderError::KeyNotFound)};
  EXPECT_EQ(mls.remove_all(kLabel).error(), protocol::MlsStorageError(MlsKind::KeyNotFound, "b"));
  const std::vector<HostCallRecord> expected = {
      {"list_keys", {kLabel}}, {"delete", {kLabel, "a"}}, {"delete", {kLabel, "b"}}};
  EXPECT_EQ(host.calls, expected) << "c is never deleted";

  // A fresh host also empties the call list, so the count below covers this part alone.
  host = ScriptedHost{};
  // When the listing itself fails no delete is tried, and the error has no key to name.
  host.answers = {host_error(StorageProviderError::KeyNotFound)};
  EXPECT_EQ(mls.remove_all(kLabel).error(), protocol::MlsStorageError(MlsKind::KeyNotFound, ""));
  EXPECT_EQ(host.calls.size(), 1u);

  host = ScriptedHost{};
  host.answers = {ok(key_list({}))};
  EXPECT_TRUE(mls.remove_all(kLabel));
  EXPECT_EQ(host.calls.size(), 1u) << "an empty list needs no delete";
}

// A failure that is not a readable StorageProviderError does not come back in the operation's
// result: it is thrown as CallbackFailure, carrying the host's text or the reason its answer could
// not be read.
TEST_F(HostStorage, OtherHostFailuresLeaveTheOperationWithoutAResult) {
  struct Case {
    const char* name;
    bool registered;
    std::deque<Answer> answers;
    std::function<void(HostStorage&)> run;
    const char* failure;
    std::size_t host_calls;
  };
  const std::string junk_key("\xFF\xFE", 2);
  // The byte answers each break one rule. The short value claims 2 bytes but holds 0x41 alone, so
  // none remain for the second. The non-UTF-8 list has one key of two bytes. Index 6 lies past the
  // five errors, numbered 1 to 5. The junk case is a valid index 1 with a byte 9 left over. For
  // contains, the first 0 reads as an absent value and the second is left over. The remove_all
  // case makes three calls: the listing, then the deletes of a and b.
  const Case cases[] = {
      {"no MLS table", false, {}, [](HostStorage& t) { (void)t.mls.load(kLabel, kKey); },
       "Foreign pointer not set.  This is likely a hostbind bug.", 0},
      {"no state table", false, {}, [](HostStorage& t) { (void)t.state.store("outbox", "m1", Bytes{1}); },
       "Foreign pointer not set.  This is likely a hostbind bug.", 0},
      {"unexpected failure", true, {host_failure("disk unmounted")},
       [](HostStorage& t) { (void)t.mls.store(kLabel, kKey, Bytes{1}); }, "disk unmounted", 1},
      {"unexpected failure, state", true, {host_failure("disk unmounted")},
       [](HostStorage& t) { (void)t.state.remove("outbox", "m1"); }, "disk unmounted", 1},
      {"bad option tag", true, {ok({2})}, [](HostStorage& t) { (void)t.mls.load(kLabel, kKey); },
       "unexpected tag byte for Option", 1},
      {"value one byte short", true, {ok({1, 0, 0, 0, 2, 0x41})},
       [](HostStorage& t) { (void)t.state.load("outbox", "m1"); }, "not enough bytes remaining in buffer (0 < 1)", 1},
      {"key not UTF-8", true, {ok({0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFE})},
       [](HostStorage& t) { (void)t.state.list_keys("outbox"); }, "invalid UTF-8 in string", 1},
      {"error index 6", true, {{KESTRANE_CALL_ERROR, {}, {0, 0, 0, 6}}},
       [](HostStorage& t) { (void)t.mls.remove(kLabel, kKey); }, "Invalid StorageProviderError enum value: 6", 1},
      {"error with junk", true, {{KESTRANE_CALL_ERROR, {}, {0, 0, 0, 1, 9}}},
       [](HostStorage& t) { (void)t.state.store("outbox", "m1", Bytes{}); },
       "junk data left in buffer after lifting (count: 1)", 1},
      {"contains over an unliftable load", true, {ok({0, 0})},
       [](HostStorage& t) { (void)t.mls.contains(kLabel, kKey); }, "junk data left in buffer after lifting (count: 1)",
       1},
      {"remove_all, second delete fails", true, {ok(key_list({"a", "b", "c"})), ok(), host_failure("gone")},
       [](HostStorage& t) { (void)t.mls.remove_all(kLabel); }, "gone", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.answers = c.answers;
    host.calls.clear();
    // Unregisters both tables, so the operation fails before any host function runs and the
    // expected count is 0.
    if (!c.registered) TearDown();
    try {
      c.run(*this);
      // Returning at all fails the case, even with an error as the result.
      ADD_FAILURE() << "the operation returned";
    } catch (const CallbackFailure& f) {
      EXPECT_STREQ(f.what(), c.failure);
    }
    EXPECT_EQ(host.calls.size(), c.host_calls);
    // Restores the tables for the next case. It must follow the count check, since it also
    // replaces the host and its recorded calls.
    SetUp();
  }
}

TEST_F(HostStorage, AnInternalFailureEndsTheExportedCallWithCodeTwo) {
  host.answers = {host_failure("disk unmounted")};
  KestraneCallStatus status{0, {0, 0, nullptr}};
  // call_export catches the exception thrown by the load and turns it into status code and text,
  // so that it does not cross the C boundary.
  call_export<void>(&status, [&] { (void)mls.load(kLabel, kKey); });
  EXPECT_EQ(status.code, KESTRANE_CALL_UNEXPECTED_ERROR);
  // The text arrives without a length prefix, and take also frees the error buffer.
  EXPECT_EQ(take(status.error_buf), "disk unmounted");
}

// Does without the fixture, whose own stores live until after the test body. The tables are
// registered before each store's scope ends and removed after the check, so that the releases
// reach the scripted host.
TEST(HostStorageRelease, DroppingAStoreReleasesItsHostObjectOnce) {
  host = ScriptedHost{};
  hostbind_kestrane_hostbind_fn_init_callback_vtable_mlsstorageprovider(&kMlsTable);
  hostbind_kestrane_hostbind_fn_init_callback_vtable_protocolstatestorageprovider(&kStateTable);
  { HostMlsStorage mls(MlsStorageProvider::wrap(21)); }
  { HostProtocolStateStorage state(ProtocolStateStorageProvider::wrap(22)); }
  // Compares the whole list, so a second release of either handle would fail as surely as a
  // missing one.
  EXPECT_EQ(host.released, (std::vector<std::uint64_t>{21, 22}));
  hostbind_kestrane_hostbind_fn_init_callback_vtable_mlsstorageprovider(nullptr);
  hostbind_kestrane_hostbind_fn_init_callback_vtable_protocolstatestorageprovider(nullptr);
}

}  // namespace
}  // namespace kestrane::ffi
