// Which peers get the compact wire frame: three sealed handles over Wi-Fi
// Direct, Alice and Bob with the wire frame on, Carol without it (a peer
// that predates it). Once key packages crossed, Alice and Bob send each
// other wire frames, everything to and from Carol stays JSON, and every
// frame is read by its receiver.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/message.h"
#include "core/wire.h"
#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {
namespace {

namespace fs = std::filesystem;

// The handle is optional so that the trio can hold its peers before open() starts them. The arrow
// operator reads it without a check, so a peer may be used only after open(). The text of polled
// events piles up in events, so a test searches it by substring.
struct WirePeer {
  std::optional<ObjectRef<Kestrane>> handle;
  std::string addr;
  std::string events;
  Kestrane* operator->() { return handle->get(); }
};

// One frame as it crossed the link.
struct WireHop {
  std::string from, to;
  bool wire = false;
  core::Message message;
};

// Throws instead of returning an error, so an unreadable frame ends the test at the hop where it
// crossed. Neither format falls back to the other.
core::Message read_frame(const base::Bytes& data, bool wire) {
  if (wire) {
    auto m = core::decode_wire_v1(data);
    if (!m) throw std::runtime_error("an unreadable wire frame: " + m.error().display());
    return std::move(*m);
  }
  auto m = core::Message::from_json(base::as_chars(data));
  if (!m) throw std::runtime_error("an unreadable JSON frame: " + m.error().display());
  return std::move(*m);
}

class WirePeerTrio {
 public:
  explicit WirePeerTrio(const fs::path& root) : root_(root) {
    open(alice, "alice", true);
    open(bob, "bob", true);
    open(carol, "carol", false);
    // Runs after all three opens, since it needs the address each one read from its handle. Both
    // orders of a pair are announced, six calls in all, so that each side learns of the link.
    for (WirePeer* a : all())
      for (WirePeer* b : all())
        if (a != b && !(*a)->wifi_direct_peer_connected(b->addr)) throw std::runtime_error("peer_connected");
  }

  std::vector<WirePeer*> all() { return {&alice, &bob, &carol}; }

  // Carries every frame to its peer and ticks each handle until nothing moves.
  void settle() {
    // Stops after three rounds in a row without a frame, because process() may queue frames that
    // only the next round picks up. If the last frame moves in round 4, rounds 5 to 7 raise quiet
    // to 3 and the loop ends. The cap of 60 rounds ends it without an error.
    for (int round = 0, quiet = 0; round < 60 && quiet < 3; ++round) {
      std::size_t moved = 0;
      for (WirePeer* from : all()) {
        while (auto frame = (*from)->wifi_direct_get_next_message()) {
          WirePeer* to = by_addr(frame->peer_id);
          if (!to) throw std::runtime_error("a frame to an unknown peer");
          // The first byte tells the two formats apart. An empty frame must not reach front(), and
          // goes to the JSON reader.
          const bool wire = !frame->data.empty() && frame->data.front() == core::kWireV1Marker;
          hops.push_back({from->addr, to->addr, wire, read_frame(frame->data, wire)});
          if (!(*to)->wifi_direct_message_received(from->addr, frame->data)) throw std::runtime_error("feed refused");
          ++moved;
        }
      }
      for (WirePeer* p : all()) {
        (void)(*p)->process();
        while (auto e = (*p)->poll_event()) p->events += *e;
      }
      quiet = moved == 0 ? quiet + 1 : 0;
    }
  }

  WirePeer alice, bob, carol;
  std::vector<WireHop> hops;

 private:
  WirePeer* by_addr(const std::string& addr) {
    for (WirePeer* p : all())
      if (p->addr == addr) return p;
    return nullptr;
  }
  void open(WirePeer& p, const std::string& name, bool wire) {
    FfiConfig c = testing::sealed_wifi_direct_config(name);
    c.wire_v1_enabled = wire;
    p.handle.emplace(testing::started_sealed_handle(c, root_ / name));
    p.addr = p->local_address().value();
  }

  fs::path root_;
};

TEST(WireFramePeers, OnlyPeersThatAnnouncedTheWireFrameGetIt) {
  kestrane::testing::ScratchDir root("kestrane-wire-peers");
  WirePeerTrio t(root.path());
  t.settle();
  for (auto [a, b] : {std::pair{&t.alice, &t.bob}, std::pair{&t.alice, &t.carol}, std::pair{&t.bob, &t.carol}}) {
    ASSERT_EQ((*a)->get_establishment_state(b->addr).value(), SessionReadiness::SessionConfirmed)
        << a->addr << " and " << b->addr;
  }
  // Drops the frames that set the sessions up, so the checks below judge only what crosses after
  // each pair is confirmed.
  t.hops.clear();
  const std::pair<WirePeer*, WirePeer*> sends[] = {{&t.alice, &t.bob},   {&t.bob, &t.alice},  {&t.alice, &t.carol},
                                                   {&t.carol, &t.alice}, {&t.bob, &t.carol},  {&t.carol, &t.bob}};
  std::map<std::pair<std::string, std::string>, std::string> texts;
  for (auto [from, to] : sends) {
    const std::string text = "note from " + from->addr.substr(0, 8) + " to " + to->addr.substr(0, 8);
    ASSERT_TRUE((*from)->send_message(to->addr, text, MessagePriority::Medium, std::nullopt));
    texts[{from->addr, to->addr}] = text;
  }
  t.settle();
  for (auto [from, to] : sends) {
    // True for two of the six directions, Alice to Bob and back.
    const bool both_speak_it = from != &t.carol && to != &t.carol;
    std::size_t frames = 0;
    for (const WireHop& h : t.hops) {
      if (h.from != from->addr || h.to != to->addr) continue;
      ++frames;
      // Holds for each frame in this direction, not just the one that carries the text.
      EXPECT_EQ(h.wire, both_speak_it) << "a frame from " << h.from << " to " << h.to << ": " << h.message.content;
    }
    // Without this a direction with no frames would pass, since the loop would have compared
    // nothing.
    EXPECT_GT(frames, 0u);
    EXPECT_NE(to->events.find(texts[{from->addr, to->addr}]), std::string::npos)
        << "not delivered: " << texts[{from->addr, to->addr}];
  }
}

}  // namespace
}  // namespace kestrane::ffi
