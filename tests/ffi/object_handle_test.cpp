/*
 * Exercises the 64-bit handles through which a host holds reference-counted objects. An ObjectRef
 * turns into a handle with one host reference; cloning adds a reference under the same value,
 * while lifting, entering a call and releasing each spend one. An atomic counter passed to every
 * HandleCounted shows when objects are really destroyed, and handle_lift_text turns a refusal into
 * a string the tests can compare. The first tests fix the counting and refusal rules on one
 * thread, and the last two race the same operations, first on the templates and then through the
 * exported functions.
 */
#include "ffi/object_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ffi/call.h"
#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"
#include "kestrane/kestrane.h"

namespace kestrane::ffi {
namespace {

// The counter is borrowed, so it must outlive every object pointing at it; the tests declare it
// before making a handle. A copied object would decrement without having incremented, so the count
// holds only while objects are built in place.
struct HandleCounted {
  explicit HandleCounted(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
  ~HandleCounted() { --*alive_; }
  std::atomic<int>* alive_;
};

// A second handle type, there to be mistaken for the first. Its value of 7 lets a test show that
// the object is still readable after refused lifts.
struct HandleOther {
  int value = 7;
};

}  // namespace

// A specialization has to sit in a namespace enclosing its primary template, so the unnamed
// namespace is closed for these two and opened again below. The names turn up in the wrong-type
// refusal.
template <>
struct HandleName<HandleCounted> {
  static constexpr std::string_view value = "Counted";
};
template <>
struct HandleName<HandleOther> {
  static constexpr std::string_view value = "Other";
};

namespace {

// The temporary ObjectRef gives its reference away to the handle, so the object starts with
// exactly one host reference, which the caller has to spend.
std::uint64_t new_counted(std::atomic<int>& alive) { return ObjectRef<HandleCounted>::make(&alive).into_handle(); }

// The refusal text of an export's lift, or "" when the handle was taken.
template <class F>
std::string handle_lift_text(F&& f) {
  // Only ArgLiftError is caught: any other exception escapes and fails the test instead of passing
  // for a refusal. The text is copied into the returned string before the exception goes away.
  try {
    f();
    return "";
  } catch (const ArgLiftError& e) {
    return e.what();
  }
}

TEST(ObjectHandle, EachHandleIsOneReference) {
  std::atomic<int> alive = 0;
  const std::uint64_t h = new_counted(alive);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(alive, 1);
  // A clone hands back the same number, so the two references cannot be told apart by value, only
  // counted.
  EXPECT_EQ(clone_handle<HandleCounted>(h), h);
  release_handle<HandleCounted>(h);
  EXPECT_EQ(alive, 1) << "the clone still holds it";
  {
    // A lift spends a host reference, so it is given a fresh clone; the original reference is
    // still there for the release below.
    ObjectRef<HandleCounted> shared = lift_object<HandleCounted>(clone_handle<HandleCounted>(h), "arg");
    EXPECT_EQ(shared.strong_count(), 2u) << "the table's reference and this one";
  }
  release_handle<HandleCounted>(h);
  EXPECT_EQ(alive, 0) << "the second free destroys it";
  EXPECT_EQ(handle_lift_text([&] { release_handle<HandleCounted>(h); }),
            "Failed to convert arg 'ptr':\nunknown or freed object handle")
      << "a third free is refused";
  // Zero is the null handle: cloning it yields zero and releasing it does nothing, while entering
  // a call with it is refused, as the next test shows.
  EXPECT_EQ(clone_handle<HandleCounted>(0), 0u);
  release_handle<HandleCounted>(0);
}

// Every way a handle can be bad, through every road that lifts one: each is
// refused with its text and leaves the live objects as they were.
TEST(ObjectHandle, BadHandlesAreRefusedOnEveryRoad) {
  std::atomic<int> alive = 0;
  const std::uint64_t live = new_counted(alive);
  const std::uint64_t other = ObjectRef<HandleOther>::make().into_handle();
  const std::uint64_t freed = new_counted(alive);
  release_handle<HandleCounted>(freed);
  ASSERT_EQ(alive, 1);
  int on_stack = 0;
  // The tag moved to its place in the handle, to build values that look genuine. Adding
  // kGenerationOne to a handle raises its generation by one and leaves the slot alone.
  constexpr std::uint64_t kTag = HandleTable::kHandleTag << HandleTable::kHandleTagShift;
  constexpr std::uint64_t kGenerationOne = std::uint64_t{1} << HandleTable::kHandleGenerationShift;

  const std::string unknown = "unknown or freed object handle";
  struct Case {
    const char* what;
    std::uint64_t handle;
    std::string text;
  };
  // Most rows spoil one part of a valid handle. Masking the live one with 0xffffffff keeps its
  // slot but drops the generation to 0, and the xor flips only the top bit.
  const Case cases[] = {
      {"the value 1", 1, unknown},
      {"a made-up value", 0xdeadbeefULL, unknown},
      {"an address", reinterpret_cast<std::uint64_t>(&on_stack), unknown},
      {"the tag with no slot behind it", kTag | kGenerationOne | 0xffff'fff0ULL, unknown},
      {"the tag with generation 0", kTag | (live & 0xffff'ffffULL), unknown},
      {"a live slot, the next generation", live + kGenerationOne, unknown},
      {"a live slot, with all bits of another tag", live ^ (std::uint64_t{1} << 63), unknown},
      {"a freed handle", freed, unknown},
      {"a handle of another type", other, "a Other handle where a Counted is expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The refusal names the argument the caller passed in, here "self" and then "protocol"; clone
    // and release take no name and report 'ptr'.
    EXPECT_EQ(handle_lift_text([&] { (void)enter_object<HandleCounted>(c.handle, "self"); }),
              "Failed to convert arg 'self':\n" + c.text);
    EXPECT_EQ(handle_lift_text([&] { (void)lift_object<HandleCounted>(c.handle, "protocol"); }),
              "Failed to convert arg 'protocol':\n" + c.text);
    EXPECT_EQ(handle_lift_text([&] { (void)clone_handle<HandleCounted>(c.handle); }),
              "Failed to convert arg 'ptr':\n" + c.text);
    EXPECT_EQ(handle_lift_text([&] { release_handle<HandleCounted>(c.handle); }),
              "Failed to convert arg 'ptr':\n" + c.text);
  }
  EXPECT_EQ(handle_lift_text([&] { (void)enter_object<HandleCounted>(0, "self"); }),
            "Failed to convert arg 'self':\nnull object handle");
  EXPECT_EQ(alive, 1);
  // Entering spends the clone, which leaves the first reference for the release that follows.
  EXPECT_EQ(enter_object<HandleOther>(clone_handle<HandleOther>(other), "self")->value, 7)
      << "the other type's handle was not consumed";
  release_handle<HandleOther>(other);
  release_handle<HandleCounted>(live);
  EXPECT_EQ(alive, 0) << "the live handle kept its one reference throughout";
}

// The host's references are counted apart from the library's: a handle the
// host let go is refused even while the library still holds the object, and
// a call holding the last reference keeps the object until it ends.
TEST(ObjectHandle, HostReferencesAreCountedApartFromTheLibrarys) {
  std::atomic<int> alive = 0;
  const std::uint64_t h = new_counted(alive);
  // Spends a cloned host reference and keeps the object as a library reference, so the release
  // below is the host's last.
  ObjectRef<HandleCounted> kept = lift_object<HandleCounted>(clone_handle<HandleCounted>(h), "protocol");
  release_handle<HandleCounted>(h);
  EXPECT_EQ(alive, 1);
  EXPECT_NE(handle_lift_text([&] { (void)enter_object<HandleCounted>(h, "self"); }), "")
      << "a use after the host's last free must not take the library's reference";
  // With the host's last reference gone the table has dropped its own, leaving only this one.
  EXPECT_EQ(kept.strong_count(), 1u);
  kept.reset();
  EXPECT_EQ(alive, 0);

  const std::uint64_t once = new_counted(alive);
  {
    // Entering spends the only host reference, so the handle is refused from here on although the
    // object lives until the call leaves this scope.
    HandleCall<HandleCounted> call = enter_object<HandleCounted>(once, "self");
    EXPECT_NE(handle_lift_text([&] { release_handle<HandleCounted>(once); }), "")
        << "the call took the only reference: a free meanwhile has none to release";
    EXPECT_NE(handle_lift_text([&] { (void)clone_handle<HandleCounted>(once); }), "");
    EXPECT_EQ(alive, 1) << "alive while the call runs";
  }
  EXPECT_EQ(alive, 0) << "gone when the call holding the last reference ends";
}

TEST(ObjectHandle, CallsAtOnceOnOneObjectAreBounded) {
  std::atomic<int> alive = 0;
  const std::uint64_t h = new_counted(alive);
  constexpr std::size_t kMaxCalls = (std::size_t{1} << HandleTable::kCallBits) - 1;
  // Two references more than the limit in all, counting the one from new_counted. With 3 call bits
  // the limit would be 7 and the references 9: 7 go to the held entries, none to the refused call,
  // one to the call after leaving, one to the final release.
  for (std::size_t i = 0; i < kMaxCalls + 1; ++i) (void)clone_handle<HandleCounted>(h);
  std::vector<HandleTable::Entry> running;
  for (std::size_t i = 0; i < kMaxCalls; ++i) {
    // Goes to the table directly instead of through enter_object, so each entry stays open until
    // it is left by hand below.
    running.push_back(handle_table().enter(h, ObjectRef<HandleCounted>::handle_type()));
    ASSERT_EQ(running.back().refusal, HandleRefusal::None);
  }
  EXPECT_EQ(handle_lift_text([&] { (void)enter_object<HandleCounted>(h, "self"); }),
            "Failed to convert arg 'self':\ntoo many calls at once on the object handle");
  for (const HandleTable::Entry& e : running) handle_table().leave(e.slot);
  (void)enter_object<HandleCounted>(h, "self");
  release_handle<HandleCounted>(h);
  EXPECT_EQ(alive, 0);
}

// A freed value stays refused while its slot serves other objects, and no
// new handle repeats it.
TEST(ObjectHandle, FreedValuesAreNotIssuedAgain) {
  std::atomic<int> alive = 0;
  const std::uint64_t first = new_counted(alive);
  release_handle<HandleCounted>(first);
  std::vector<std::uint64_t> freed{first};
  for (std::size_t i = 0; i < 3 * HandleTable::kReuseAfter; ++i) {
    const std::uint64_t h = new_counted(alive);
    // The search has to come before the push, or the handle would find itself.
    EXPECT_EQ(std::find(freed.begin(), freed.end(), h), freed.end());
    release_handle<HandleCounted>(h);
    freed.push_back(h);
  }
  // Kept live while old values are tried, so a stale value that wrongly matched would reach a real
  // object. The list holds 3 * kReuseAfter + 1 values, so the index used below is in range.
  const std::uint64_t reused = new_counted(alive);
  for (std::uint64_t h : {first, freed[HandleTable::kReuseAfter], freed.back()})
    EXPECT_NE(handle_lift_text([&] { (void)clone_handle<HandleCounted>(h); }), "");
  release_handle<HandleCounted>(reused);
  EXPECT_EQ(alive, 0);
}

// Threads racing to use and free the references of one object: exactly as
// many operations succeed as there were references, the object is destroyed
// once, after the last call ends, and nothing reads it afterwards (the
// sanitizer build checks the last part).
TEST(ObjectHandle, ConcurrentCallsFreesAndClonesAreSound) {
  constexpr int kThreads = 4;
  constexpr int kReferences = 64;
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> alive = 0;
    const std::uint64_t h = new_counted(alive);
    // Starts at 1 because new_counted already supplied the first reference.
    for (int i = 1; i < kReferences; ++i) (void)clone_handle<HandleCounted>(h);
    std::atomic<int> taken = 0, cloned = 0;
    // Holds the threads back until all have been started, so that their operations overlap.
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kReferences; ++i) {
          // Thread 0 spends 8 of its 64 turns cloning. That makes 248 attempts to take a reference
          // against at most 64 + 8 = 72, so the threads also race past the point where none is
          // left.
          if (t == 0 && i % 8 == 0) {
            if (handle_lift_text([&] { (void)clone_handle<HandleCounted>(h); }).empty()) ++cloned;
            continue;
          }
          const bool ok = handle_lift_text([&] {
                            if (t % 2 == 0) {
                              HandleCall<HandleCounted> call = enter_object<HandleCounted>(h, "self");
                              EXPECT_EQ(alive.load(), 1);
                            } else {
                              release_handle<HandleCounted>(h);
                            }
                          }).empty();
          if (ok) ++taken;
        }
      });
    go = true;
    for (std::thread& t : threads) t.join();
    // Read after the joins, when both counts are final. With 5 clones granted and 69 references
    // taken, 64 + 5 - 69 leaves 0 to release; a negative result would mean a reference was spent
    // twice.
    const int left = kReferences + cloned.load() - taken.load();
    ASSERT_GE(left, 0);
    for (int i = 0; i < left; ++i) release_handle<HandleCounted>(h);
    EXPECT_EQ(alive, 0) << "round " << round;
    EXPECT_NE(handle_lift_text([&] { release_handle<HandleCounted>(h); }), "");
  }
}

// The same race through the exports on a real handle: calls and frees
// sharing its references, each succeeding once per reference.
TEST(ObjectHandle, ExportedCallsAndFreesRaceSoundly) {
  constexpr int kReferences = 32;
  for (int round = 0; round < 10; ++round) {
    auto made = Kestrane::construct_new(testing::valid_config());
    ASSERT_TRUE(made.has_value());
    const std::uint64_t h = std::move(*made).into_handle();
    for (int i = 1; i < kReferences; ++i) {
      KestraneCallStatus s{};
      ASSERT_EQ(hostbind_kestrane_hostbind_fn_clone_kestrane(h, &s), h);
    }
    std::atomic<int> succeeded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        // Four threads with 16 attempts each make 64 attempts on 32 references, so exactly half
        // must succeed and no reference remains to be freed afterwards.
        for (int i = 0; i < kReferences / 2; ++i) {
          KestraneCallStatus s{};
          if (t % 2 == 0) {
            KestraneByteBuffer b = hostbind_kestrane_hostbind_fn_method_kestrane_get_state(h, &s);
            if (b.data != nullptr) ffi_kestrane_hostbind_bytebuffer_free(b, &s);
          } else {
            hostbind_kestrane_hostbind_fn_free_kestrane(h, &s);
          }
          if (s.code == 0) ++succeeded;
          // A refused call leaves an error buffer that the caller must free. The separate status
          // keeps that free from writing over the one being examined.
          if (s.error_buf.data != nullptr) {
            KestraneCallStatus ignored{};
            ffi_kestrane_hostbind_bytebuffer_free(s.error_buf, &ignored);
          }
        }
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(succeeded, kReferences) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrane::ffi
