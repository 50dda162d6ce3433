// MLS over the sealed file stores through the handle, and giving them up.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {
namespace {

namespace fs = std::filesystem;

// Takes the handle's two file-store calls, open and close, through their states and pins what each
// state refuses. A handle opens its stores before start() or after stop(), closes them only while
// stopped, and once closed can neither open nor start again. Each test makes its handles with
// make_handle and points them at two directories under the fixture's scratch root.
ObjectRef<Kestrane> make_handle() {
  auto h = Kestrane::construct_new(testing::valid_config());
  // Throwing fails the test at once; ASSERT macros need a void function and cannot be used here.
  if (!h) throw std::runtime_error(h.error().display());
  return std::move(*h);
}

base::Bytes key_of(std::uint8_t fill, std::size_t size = 32) { return base::Bytes(size, fill); }

// gtest builds a new fixture per test, so root_ is made anew each time. The path methods only join
// names and create nothing.
class FileStoreMethods : public ::testing::Test {
 protected:
  std::string mls_root() const { return (root_ / "mls").string(); }
  std::string state_root() const { return (root_ / "state").string(); }

  kestrane::testing::ScratchDir root_{"kestrane-ffi-stores"};
};

TEST_F(FileStoreMethods, InitialisesOnceClosesAndStaysClosed) {
  auto h = make_handle();
  ASSERT_TRUE(h->initialize_mls_with_file_stores(mls_root(), state_root(), key_of(7)));
  // Already up: the arguments are not looked at.
  EXPECT_TRUE(h->initialize_mls_with_file_stores("", "", {}));
  ASSERT_TRUE(h->close_file_stores());
  // A second close succeeds and changes nothing.
  EXPECT_TRUE(h->close_file_stores());

  const std::string closed =
      " was called after close_file_stores(): this instance gave up its stores and cannot run again, create a new one";
  // Same roots and key as the first open, so only the closed state can be what refuses.
  auto again = h->initialize_mls_with_file_stores(mls_root(), state_root(), key_of(7));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Invalid state: initialize_mls_with_file_stores" + closed);
  auto started = h->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "Invalid state: start" + closed);

  // The locks went with the close: a new handle opens the same stores, and
  // only under the same key.
  auto wrong = make_handle()->initialize_mls_with_file_stores(mls_root(), state_root(), key_of(8));
  ASSERT_FALSE(wrong);
  // Key 8 has a valid form, so it passes the argument checks and fails against stores sealed under
  // key 7.
  EXPECT_EQ(wrong.error().kind(), FfiError::Kind::InvalidConfiguration);
  // Named so that it outlives the next attempt and keeps the stores held.
  auto reopened = make_handle();
  EXPECT_TRUE(reopened->initialize_mls_with_file_stores(mls_root(), state_root(), key_of(7)));
  // Still held by `reopened`.
  auto held = make_handle()->initialize_mls_with_file_stores(mls_root(), state_root(), key_of(7));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind(), FfiError::Kind::InvalidState);
}

TEST_F(FileStoreMethods, RefusesBadArgumentsBeforeOpeningAnything) {
  struct Case {
    const char* what;
    std::string mls_root;
    std::string state_root;
    base::Bytes key;
    std::string text;
  };
  const std::string key_text = "Invalid argument: store_key: the configured store key is not usable: ";
  // The first row mixes a space, a tab and U+3000, so blankness is judged by Unicode white space,
  // not just ASCII.
  const Case cases[] = {
      {"blank mls_root", " \t\u3000", state_root(), key_of(7), "Invalid argument: mls_root must name a directory"},
      {"empty state_root", mls_root(), "", key_of(7), "Invalid argument: state_root must name a directory"},
      {"short key", mls_root(), state_root(), key_of(7, 31), key_text + "a store key is 32 bytes, got 31"},
      {"zero key", mls_root(), state_root(), key_of(0),
       key_text + "an all-zero store key is an unset buffer, not a key"},
  };
  for (const auto& c : cases) {
    auto h = make_handle();
    auto r = h->initialize_mls_with_file_stores(c.mls_root, c.state_root, c.key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.text) << c.what;
  }
  // Three of the four rows pass this very path, so a store opened ahead of the checks would have
  // left it behind.
  EXPECT_FALSE(fs::exists(mls_root()));
  // Both paths and the key are well formed; the nesting of one root in the other is refused.
  auto overlap = make_handle()->initialize_mls_with_file_stores(mls_root(), mls_root() + "/inner", key_of(7));
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().kind(), FfiError::Kind::InvalidArgument);
}

TEST_F(FileStoreMethods, RunningStateRefusesBothCalls) {
  auto h = make_handle();
  ASSERT_TRUE(h->start());
  auto init = h->initialize_mls_with_file_stores(mls_root(), state_root(), key_of(7));
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().display(),
            "Invalid state: initialize_mls_with_file_stores must be called before start(): the protocol is Running, "
            "and deriving this device's address here would replace transports the platform has already connected");
  // Unlike a close, a stop leaves the handle usable: the same call now succeeds.
  ASSERT_TRUE(h->stop());
  ASSERT_TRUE(h->initialize_mls_with_file_stores(mls_root(), state_root(), key_of(7)));
  ASSERT_TRUE(h->start());
  auto close = h->close_file_stores();
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().display(),
            "Invalid state: close_file_stores must be called after stop(): the protocol is Running, and a running "
            "engine would find every write refused");
  ASSERT_TRUE(h->stop());
  EXPECT_TRUE(h->close_file_stores());
}

}  // namespace
}  // namespace kestrane::ffi
