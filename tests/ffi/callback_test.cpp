// The host callback tables: registration, one call into the host, and the
// lifting of what the host answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/byte_buffer.h"
#include "ffi/callback_call.h"
#include "ffi/generated/kestrane_types.h"
#include "kestrane/kestrane.h"

namespace kestrane::ffi {
namespace {

using base::Bytes;

// A scripted host: what the next storage call answers, and what it was given.
struct Script {
  // With 0 the answer in `out` is lifted; with 1 `error` is read as a numbered
  // StorageProviderError; with 2 `error` is read as the plain text of the failure.
  int8_t code = 0;
  Bytes out;
  Bytes error;
  std::vector<std::string> args;
  std::vector<std::uint64_t> released;
  int clones = 0;
};
Script g;

// An empty script gives a null buffer with nothing allocated. Otherwise the bytes are read from a
// const reference, so one script can answer several calls.
KestraneByteBuffer script_buffer(const Bytes& b) { return b.empty() ? KestraneByteBuffer{0, 0, nullptr} : buffer_from(b); }

// The host side owns each argument it is handed, so the bytes are copied out by length, which
// keeps embedded zeros, before the buffer is released.
void take_arg(KestraneByteBuffer b) {
  g.args.emplace_back(reinterpret_cast<const char*>(b.data), b.len);
  buffer_release(b);
}

// `out` is null for the methods that return nothing. The error buffer is filled whatever the code
// is, so a test sets `code` and `error` together.
void answer_from_script(KestraneByteBuffer* out, KestraneCallStatus* st) {
  if (out) *out = script_buffer(g.out);
  st->code = g.code;
  st->error_buf = script_buffer(g.error);
}

// The entries are positional: release, clone, store, load, delete and list_keys. A swapped pair of
// the same signature would still compile.
const KestraneVTableProtocolStateStorageProvider kScriptedStateTable = {
    [](uint64_t h) { g.released.push_back(h); },
    [](uint64_t h) {
      ++g.clones;
      return h;
    },
    [](uint64_t, KestraneByteBuffer t, KestraneByteBuffer i, KestraneByteBuffer v, void*, KestraneCallStatus* st) {
      take_arg(t);
      take_arg(i);
      take_arg(v);
      answer_from_script(nullptr, st);
    },
    [](uint64_t, KestraneByteBuffer t, KestraneByteBuffer i, KestraneByteBuffer* out, KestraneCallStatus* st) {
      take_arg(t);
      take_arg(i);
      answer_from_script(out, st);
    },
    [](uint64_t, KestraneByteBuffer t, KestraneByteBuffer i, void*, KestraneCallStatus* st) {
      take_arg(t);
      take_arg(i);
      answer_from_script(nullptr, st);
    },
    [](uint64_t, KestraneByteBuffer t, KestraneByteBuffer* out, KestraneCallStatus* st) {
      take_arg(t);
      answer_from_script(out, st);
    },
};

class CallbackTables : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recorded arguments and releases pile up across calls, so each test has to start from an
    // empty script.
    g = Script{};
    hostbind_kestrane_hostbind_fn_init_callback_vtable_protocolstatestorageprovider(&kScriptedStateTable);
  }
  void TearDown() override { hostbind_kestrane_hostbind_fn_init_callback_vtable_protocolstatestorageprovider(nullptr); }
  // Gives the text of the CallbackFailure that a load throws. A storage error comes back as a
  // value instead of an exception, so it would read as "(no failure)" here.
  std::string failure_of_load() {
    try {
      (void)ProtocolStateStorageProvider::wrap(1)->load("t", "k");
    } catch (const CallbackFailure& e) {
      return e.what();
    }
    return "(no failure)";
  }
};

TEST_F(CallbackTables, LoadLiftsTheOptionalBytes) {
  auto p = ProtocolStateStorageProvider::wrap(9);
  g.out = {0};
  auto none = p->load("outbox", "m1");
  ASSERT_TRUE(none.has_value());
  // Two layers: the outer value says the call succeeded, the inner one that the key holds nothing.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(g.args, (std::vector<std::string>{"outbox", "m1"})) << "strings go over as raw UTF-8";

  // Tag 1 for present, a four-byte big-endian length of 2, then the two bytes.
  g.out = {1, 0, 0, 0, 2, 0x41, 0x42};
  auto some = p->load("outbox", "m1");
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(**some, (Bytes{0x41, 0x42}));
}

TEST_F(CallbackTables, MalformedAnswersAreInternalFailures) {
  struct Case {
    Bytes out;
    const char* failure;
  };
  // The first case promises two bytes and holds one: 0x41 is read, then the next read finds 0
  // bytes where it needs 1. The last is a complete "absent" answer with one byte too many.
  const Case cases[] = {
      {{1, 0, 0, 0, 2, 0x41}, "not enough bytes remaining in buffer (0 < 1)"},
      {{2}, "unexpected tag byte for Option"},
      {{0, 0}, "junk data left in buffer after lifting (count: 1)"},
  };
  for (const auto& c : cases) {
    g.out = c.out;
    EXPECT_EQ(failure_of_load(), c.failure);
  }
}

TEST_F(CallbackTables, StorageErrorsLiftFromTheErrorBuffer) {
  auto p = ProtocolStateStorageProvider::wrap(3);
  g.code = 1;
  g.error = {0, 0, 0, 4};
  auto r = p->delete_("outbox", "m1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StorageProviderError::KeyNotFound);

  // An index outside the enum cannot become a StorageProviderError, so it surfaces as a thrown
  // failure instead of a returned error.
  g.error = {0, 0, 0, 6};
  EXPECT_EQ(failure_of_load(), "Invalid StorageProviderError enum value: 6");
  // Index 1 is valid by itself; the trailing 9 is what makes the answer malformed, so a good
  // prefix is not enough.
  g.error = {0, 0, 0, 1, 9};
  EXPECT_EQ(failure_of_load(), "junk data left in buffer after lifting (count: 1)");
  // Under code 2 the buffer is bare text, with neither an index nor a length in front.
  g.code = 2;
  g.error = {'d', 'i', 's', 'k'};
  EXPECT_EQ(failure_of_load(), "disk");
}

TEST_F(CallbackTables, StoreLowersBytesWithTheirLength) {
  auto p = ProtocolStateStorageProvider::wrap(3);
  ASSERT_TRUE(p->store("t", "k", Bytes{7, 8}).has_value());
  ASSERT_EQ(g.args.size(), 3u);
  // Unlike the string arguments, bytes carry a four-byte length. The explicit size 6 is needed
  // because a plain literal would end at its first zero.
  EXPECT_EQ(g.args[2], std::string("\0\0\0\x02\x07\x08", 6));
}

TEST_F(CallbackTables, ListKeysAndRelease) {
  {
    auto p = ProtocolStateStorageProvider::wrap(42);
    g.out = {0, 0, 0, 0};
    auto empty = p->list_keys("outbox");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // A count of 2, then "a" with length 1, then an empty string that is nothing but its length of
    // 0.
    g.out = {0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0};
    EXPECT_EQ(*p->list_keys("outbox"), (std::vector<std::string>{"a", ""}));
    EXPECT_TRUE(g.released.empty());
  }
  // Leaving the inner block destroyed `p`, which is what runs the table's release entry; the two
  // calls before it released nothing.
  EXPECT_EQ(g.released, (std::vector<std::uint64_t>{42})) << "release once, with the handle";
  EXPECT_EQ(g.clones, 0) << "the library never clones";
}

TEST_F(CallbackTables, AnUnregisteredInterfaceFailsAtFirstUse) {
  // Undoes the registration made in SetUp. TearDown then clears it a second time, so clearing an
  // empty slot has to be harmless.
  hostbind_kestrane_hostbind_fn_init_callback_vtable_protocolstatestorageprovider(nullptr);
  EXPECT_EQ(failure_of_load(), "Foreign pointer not set.  This is likely a hostbind bug.");
}

// Notifications and on_event declare no error.
struct EventScript {
  int8_t code = 0;
  std::string error;
  std::vector<std::string> events;
  int ble_calls_a = 0;
  int ble_calls_b = 0;
};
EventScript e;

const KestraneVTableEventCallback kEventTable = {
    [](uint64_t) {}, [](uint64_t h) { return h; },
    [](uint64_t, KestraneByteBuffer json, void*, KestraneCallStatus* st) {
      take_arg(json);
      // take_arg appends to the storage script's `args`, which this test does not reset, so just
      // the newest entry is taken.
      e.events.push_back(g.args.back());
      st->code = e.code;
      if (!e.error.empty()) st->error_buf = buffer_from(e.error);
    }};

TEST(EventCallbackTable, FailuresOfTheHostAreInternalFailures) {
  hostbind_kestrane_hostbind_fn_init_callback_vtable_eventcallback(&kEventTable);
  auto cb = EventCallback::wrap(5);
  e = EventScript{};
  cb->on_event("{\"type\":\"x\"}");
  EXPECT_EQ(e.events, (std::vector<std::string>{"{\"type\":\"x\"}"}));
  struct Case {
    int8_t code;
    const char* error;
    const char* failure;
  };
  // on_event declares no error, so code 1 has nothing to be lifted into and gets a fixed text.
  // Code 2 keeps the host's text behind a prefix, which the storage interface does not add.
  const Case cases[] = {{1, "", "Callback interface method returned unexpected error"},
                        {2, "boom", "Callback interface failure: boom"}};
  for (const auto& c : cases) {
    e.code = c.code;
    e.error = c.error;
    try {
      cb->on_event("{}");
      ADD_FAILURE() << "code " << int(c.code) << " passed";
    } catch (const CallbackFailure& f) {
      EXPECT_EQ(std::string(f.what()), c.failure);
    }
  }
}

const KestraneVTableBleTransportCallback kBleA = {[](uint64_t) {}, [](uint64_t h) { return h; },
                                                   [](uint64_t, void*, KestraneCallStatus*) { ++e.ble_calls_a; }};
const KestraneVTableBleTransportCallback kBleB = {[](uint64_t) {}, [](uint64_t h) { return h; },
                                                   [](uint64_t, void*, KestraneCallStatus*) { ++e.ble_calls_b; }};

// The object is wrapped while the first table is registered, yet its second call must reach the
// second table. Were the table bound at wrap time, the counts would be 2 and 0 instead of 1 and 1.
TEST(TransportCallbackTable, ASecondRegistrationServesExistingObjects) {
  e = EventScript{};
  hostbind_kestrane_hostbind_fn_init_callback_vtable_bletransportcallback(&kBleA);
  auto cb = BleTransportCallback::wrap(1);
  cb->on_fragments_available();
  hostbind_kestrane_hostbind_fn_init_callback_vtable_bletransportcallback(&kBleB);
  cb->on_fragments_available();
  EXPECT_EQ(e.ble_calls_a, 1);
  EXPECT_EQ(e.ble_calls_b, 1);
}

}  // namespace
}  // namespace kestrane::ffi
