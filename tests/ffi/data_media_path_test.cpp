// The data layer's bytes over the media path, through the handle's exported
// objects: two sealed handles over Wi-Fi Direct with the data layer on. A
// document whose snapshot is over a frame's 32 KiB reaches a peer that holds
// nothing of it and both converge; an attachment one side asked for arrives
// whole, one nobody asked for is dropped, and the provider's refusals carry
// their texts. None of it reaches either application as a file.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "ffi/data_store_object.h"
#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {
namespace {

// The optionals stay empty until open() fills them, and `->` needs `handle` set. `store` is
// declared after `handle`, so it is destroyed first.
struct MediaPathPeer {
  std::optional<ObjectRef<Kestrane>> handle;
  std::optional<ObjectRef<DataStore>> store;
  std::string addr;
  std::string events;
  Kestrane* operator->() { return handle->get(); }
  DataStore& data() { return **store; }
};

class MediaPathPair {
 public:
  explicit MediaPathPair(const std::filesystem::path& root) : root_(root) {
    open(alice, "alice");
    open(bob, "bob");
    // Both handles must be open by now, since each side is told the other's address. Failure
    // throws because gtest's ASSERT macros cannot be used in a constructor.
    if (!alice->wifi_direct_peer_connected(bob.addr) || !bob->wifi_direct_peer_connected(alice.addr))
      throw std::runtime_error("peer_connected");
  }

  // Carries every frame and ticks both until nothing moves, or until `done`.
  void settle(const std::function<bool()>& done = {}) {
    // Stops after three rounds in a row without a frame, or after 400 in all. Frames moved per
    // round of 0, 0, 5, 0, 0, 0 take `quiet` through 1, 2, 0, 1, 2, 3. Reaching the limit is not
    // reported, so callers check the outcome themselves.
    for (int round = 0, quiet = 0; round < 400 && quiet < 3; ++round) {
      std::size_t moved = 0;
      // Alice's queue is emptied first, so what Bob queues on receiving her frames already travels
      // back in the same round.
      for (auto [from, to] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}}) {
        while (auto frame = (*from)->wifi_direct_get_next_message()) {
          if (!(*to)->wifi_direct_message_received(from->addr, frame->data)) throw std::runtime_error("feed refused");
          ++moved;
        }
      }
      // Ticking comes after delivery and may queue new frames; the next round picks them up, which
      // is why one quiet round does not prove that all is settled.
      for (MediaPathPeer* p : {&alice, &bob}) {
        (void)(*p)->process();
        while (auto e = (*p)->poll_event()) p->events += *e;
      }
      // Checked once this round's events are in `events`. Returning here can leave frames queued
      // for a later settle().
      if (done && done()) return;
      quiet = moved == 0 ? quiet + 1 : 0;
    }
  }

  MediaPathPeer alice, bob;

 private:
  void open(MediaPathPeer& p, const std::string& name) {
    FfiConfig c = testing::sealed_wifi_direct_config(name);
    c.data_layer_enabled = true;
    p.handle.emplace(testing::started_sealed_handle(c, root_ / name));
    p.addr = p->local_address().value();
    // The store is built from the started handle, so it comes last.
    p.store.emplace(DataStore::construct_new(*p.handle));
  }

  std::filesystem::path root_;
};

// Letters that do not compress away.
std::string noise_text(std::size_t n, std::uint32_t seed) {
  // mt19937 gives the same sequence everywhere for a given seed, and the plain modulo avoids the
  // library distributions, whose results vary between implementations.
  std::mt19937 gen(seed);
  std::string out(n, 'a');
  for (char& c : out) c = static_cast<char>('a' + gen() % 26);
  return out;
}

base::Bytes noise_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  base::Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// A plain substring search over events joined without separators, so a needle should lie within
// one event.
bool media_path_saw(const std::string& events, const std::string& needle) { return events.find(needle) != std::string::npos; }

class DataMediaPath : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.emplace(root_.path());
    // Without a condition this runs until quiet, which gives the session time to be confirmed on
    // both sides before a test sends data.
    t_->settle();
    ASSERT_EQ(t_->alice->get_establishment_state(t_->bob.addr).value(), SessionReadiness::SessionConfirmed);
    ASSERT_EQ(t_->bob->get_establishment_state(t_->alice.addr).value(), SessionReadiness::SessionConfirmed);
  }
  // Declared before `t_` so that the directory outlives the handles that keep their state in it.
  kestrane::testing::ScratchDir root_{"kestrane-data-media"};
  std::optional<MediaPathPair> t_;
};

TEST_F(DataMediaPath, ASnapshotOverAFrameReachesAFreshPeerAndBothConverge) {
  MediaPathPair& t = *t_;
  // On Alice the space shared with Bob is Bob's id; on Bob it is Alice's.
  ASSERT_TRUE(t.alice.data().text_insert(t.bob.addr, "paper", "body", 0, noise_text(60'000, 1)));
  ASSERT_TRUE(t.alice.data().flush(t.bob.addr, "paper"));
  // Guards the test's premise. Random letters hold about 4.7 bits each, so 60,000 of them need
  // some 35,000 bytes even when packed tightly, above the 32,768 of one frame.
  ASSERT_GT(t.alice.data().export_raw(t.bob.addr, "paper").value().size(), 32'768u);
  // False while either side has no version to give, as Bob has none before the document arrives.
  auto converged = [&] {
    auto a = t.alice.data().doc_version(t.bob.addr, "paper");
    auto b = t.bob.data().doc_version(t.alice.addr, "paper");
    return a && b && *a == *b;
  };
  t.settle(converged);
  // Asked again because settle() also returns when it runs out of rounds or goes quiet.
  ASSERT_TRUE(converged()) << t.bob.events;
  EXPECT_EQ(t.alice.data().doc_json(t.bob.addr, "paper").value(), t.bob.data().doc_json(t.alice.addr, "paper").value());
  EXPECT_FALSE(media_path_saw(t.alice.events, "data_doc_unsyncable"));
  for (const std::string* events : {&t.alice.events, &t.bob.events}) {
    EXPECT_FALSE(media_path_saw(*events, "\"type\":\"file_received\""));
    EXPECT_FALSE(media_path_saw(*events, "\"type\":\"file_progress\""));
    EXPECT_FALSE(media_path_saw(*events, "\"type\":\"media_sent\""));
  }
}

TEST_F(DataMediaPath, AnAttachmentAskedForArrivesWholeAndOneNobodyAskedForIsDropped) {
  MediaPathPair& t = *t_;
  const base::Bytes bytes = noise_bytes(100'000, 2);
  const std::string hash = t.alice.data().attachment_hash(bytes);
  // The fetch has to come first: Bob accepts attachment bytes just for a hash he has asked for.
  ASSERT_TRUE(t.bob.data().fetch_attachment(t.alice.addr, hash));
  t.settle([&] { return media_path_saw(t.alice.events, "data_attachment_requested"); });
  ASSERT_TRUE(media_path_saw(t.alice.events, hash)) << t.alice.events;
  // Bob's address appears twice, as the space's id on Alice's side and as the peer to send to.
  ASSERT_TRUE(t.alice.data().provide_attachment(t.bob.addr, t.bob.addr, hash, bytes));
  t.settle([&] { return media_path_saw(t.bob.events, "data_attachment_received"); });
  EXPECT_TRUE(media_path_saw(t.bob.events, "\"type\":\"data_attachment_received\"")) << t.bob.events;
  EXPECT_TRUE(media_path_saw(t.bob.events, "\"data\":\"" + base::base64_encode(bytes) + "\""));

  // Bytes Bob never asked for: refused at their first chunk, nothing raised.
  base::log::CaptureSink logs;
  const base::Bytes unasked = noise_bytes(50'000, 3);
  // The first attachment's event is still in the text and would satisfy the search below.
  t.bob.events.clear();
  ASSERT_TRUE(t.alice.data().provide_attachment(t.bob.addr, t.bob.addr, t.alice.data().attachment_hash(unasked), unasked));
  // No condition here: that nothing arrived can be judged only once the traffic has died down.
  t.settle();
  EXPECT_FALSE(media_path_saw(t.bob.events, "data_attachment_received")) << t.bob.events;
  // Shows that the bytes reached Bob and were refused, not merely lost on the way.
  EXPECT_FALSE(logs.with_message("Refusing attachment bytes for a fetch this device never made").empty());
  for (const std::string* events : {&t.alice.events, &t.bob.events})
    EXPECT_FALSE(media_path_saw(*events, "\"type\":\"file_received\""));
}

TEST_F(DataMediaPath, ProvidingRefusesWhatCannotBeSent) {
  MediaPathPair& t = *t_;
  const base::Bytes bytes = noise_bytes(1'000, 4);
  const std::string hash = t.alice.data().attachment_hash(bytes);
  const std::string other = t.alice.data().attachment_hash(noise_bytes(10, 5));
  struct Case {
    const char* name;
    std::string space, peer, hash;
    base::Bytes bytes;
    std::string error;
  };
  // The empty bytes do not match `hash` either, and "abc" matches nothing, so these two texts also
  // pin that emptiness and hash length are reported ahead of a mismatch.
  const Case cases[] = {
      {"bytes of another hash", t.bob.addr, t.bob.addr, other, bytes,
       "these bytes hash to " + hash + ", not to " + other},
      {"no bytes", t.bob.addr, t.bob.addr, hash, {}, "an attachment must have bytes"},
      {"a peer that is not the space's", t.bob.addr, t.alice.addr, hash, bytes,
       "space " + t.bob.addr + " is not the 1:1 space with " + t.alice.addr},
      {"not a hash", t.bob.addr, t.bob.addr, "abc", bytes, "hash must be exactly 64 characters"},
  };
  for (const Case& c : cases) {
    auto r = t.alice.data().provide_attachment(c.space, c.peer, c.hash, c.bytes);
    // An accepted call has no error to read, so the test must stop here before the next line.
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.name << ": " << r.error().display();
  }
}

}  // namespace
}  // namespace kestrane::ffi
