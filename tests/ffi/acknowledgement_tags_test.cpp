// What a one-to-one session's holder sealed and sent straight to its peer
// is acknowledged with a tag under their session, a MAC, in place of a
// signature under the identity; a sender that does not ask for one (an
// older one) still gets the signature. Either way an acknowledgement in the
// recipient's name that is not its own settles nothing: no message, no
// chunk of a file. Two MLS handles over their Internet feeds on one test
// clock; the host reads the acknowledgements on their way and feeds forged
// ones in Bob's name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "core/message_builder.h"
#include "delivery/ack_routing.h"
#include "mls_pair.h"
#include "protocol/control_signing.h"
#include "protocol_api/message/session_acknowledgements.h"
#include "testing/scratch_dir.h"
#include "transport/frame_codec.h"

namespace kestrane::ffi {
namespace {

using testing::MlsPair;
using testing::MlsPairParty;

// Three chunks on the Internet link.
constexpr std::size_t kTaggedFileBytes = 600'000;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct TaggedAckPair : MlsPair {
  explicit TaggedAckPair(const std::string& root) {
    open(alice, config("alice"), root + "/alice", clock);
    open(bob, config("bob"), root + "/bob", clock);
    confirm_session();
    drain(alice);
    drain(bob);
    alice.events.clear();
    bob.events.clear();
    take = [this](const InternetOutboundFrame& frame) { return carry(frame); };
  }

  // Notes what the frame is; a sender playing an older one sends its
  // message without the request for a session's tag.
  bool carry(const InternetOutboundFrame& frame) {
    auto m = transport::deserialize_message(frame.data);
    if (!m) return false;
    const bool from_alice = m->sender.as_str() == alice.addr;
    if (m->metadata.contains(delivery::kAckFor)) {
      acks.push_back(*m);
    } else if (from_alice && m->content_type == core::ContentType::FileChunk) {
      alice_chunks.push_back(m->id);
    }
    const bool older = from_alice ? older_alice : older_bob;
    if (!older || !m->metadata.erase(protocol::kAckBySessionKey)) return false;
    MlsPairParty& from = from_alice ? alice : bob;
    MlsPairParty& to = from_alice ? bob : alice;
    from->internet_confirm_sent(frame.message_id);
    if (!bob_away) {
      EXPECT_TRUE(to->internet_message_received(from.addr, transport::encode_transport_frame(*m).value()));
    }
    return true;
  }

  // Steps of 1 s until `done` holds, at most `seconds`.
  template <class Done>
  bool run_until(Done done, int seconds = 120) {
    for (int s = 0; s < seconds; ++s) {
      if (done()) return true;
      step(1000);
    }
    return done();
  }
  static bool heard(const MlsPairParty& p, const std::string& what) { return p.events.find(what) != std::string::npos; }
  static std::string delivered(const std::string& id) {
    return "\"type\":\"message_delivered\",\"message_id\":\"" + id + "\"";
  }

  // An acknowledgement of `id` in Bob's name, as a relay could write it.
  core::Message ack_in_bobs_name(const core::MessageId& id) const {
    core::MessageBuilder b(core::UserId::parse(bob.addr).value(), core::UserId::parse(alice.addr).value(),
                           core::AppId::parse(config("alice").app_id).value());
    b.content("").requires_ack(false).metadata(delivery::kAckFor, core::display_message_id(id))
        .metadata(delivery::kAckHopCount, "0")
        .metadata(delivery::kAckTransport, "internet");
    return std::move(b).build(*clock);
  }
  void feed_alice(const core::Message& m) {
    ASSERT_TRUE(alice->internet_message_received(bob.addr, transport::encode_transport_frame(m).value()));
  }
  // Bob's acknowledgements seen so far whose authentication is a tag, and a signature.
  std::pair<std::size_t, std::size_t> bob_ack_forms() const {
    std::size_t tagged = 0, signed_ = 0;
    for (const core::Message& a : acks) {
      if (a.sender.as_str() != bob.addr) continue;
      tagged += a.metadata.contains(protocol::kAckTagKey) && !a.metadata.contains(protocol::kCtrlSigKey);
      signed_ += a.metadata.contains(protocol::kCtrlSigKey) && !a.metadata.contains(protocol::kAckTagKey);
    }
    return {tagged, signed_};
  }

  bool older_alice = false, older_bob = false;
  std::vector<core::Message> acks;
  std::vector<core::MessageId> alice_chunks;
};

base::Bytes tagged_file(std::uint8_t seed) {
  base::Bytes file(kTaggedFileBytes);
  std::uint32_t x = seed;
  for (auto& byte : file) byte = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  return file;
}

// A message and a file each way, from senders that ask for the session's
// tag and from older ones: every one completes once, its acknowledgements
// in the form its sender asked for.
TEST(AcknowledgementTags, SealedTrafficIsAcknowledgedInTheFormItsSenderTakes) {
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "older senders" : "senders asking for the session's tag");
    kestrane::testing::ScratchDir root("kestrane-ffi-ack-tags", kestrane::testing::memory_temp_directory());
    TaggedAckPair p(root.path().string());
    p.older_alice = p.older_bob = older;
    auto message = p.alice->send_message(p.bob.addr, "tagged?", MessagePriority::Medium, std::nullopt);
    ASSERT_TRUE(message);
    ASSERT_TRUE(p.run_until([&] { return TaggedAckPair::heard(p.alice, TaggedAckPair::delivered(*message)); }));
    auto to_bob = p.alice->send_file(p.bob.addr, tagged_file(1), "a.bin");
    auto to_alice = p.bob->send_file(p.alice.addr, tagged_file(2), "b.bin");
    ASSERT_TRUE(to_bob && to_alice);
    ASSERT_TRUE(p.run_until([&] {
      return TaggedAckPair::heard(p.alice, "\"type\":\"media_sent\"") && TaggedAckPair::heard(p.bob, "\"type\":\"media_sent\"");
    }));
    p.step(1000);
    EXPECT_EQ(occurrences(p.alice.events, TaggedAckPair::delivered(*message)), 1u);
    EXPECT_EQ(occurrences(p.alice.events, "\"type\":\"media_sent\""), 1u);
    EXPECT_EQ(occurrences(p.bob.events, "\"type\":\"media_sent\""), 1u);
    EXPECT_EQ(occurrences(p.bob.events, "\"type\":\"file_received\""), 1u);
    EXPECT_EQ(occurrences(p.alice.events, "\"type\":\"file_received\""), 1u);
    ASSERT_GE(p.alice_chunks.size(), 3u);
    // The message and each chunk of Alice's file.
    const auto [tagged, signed_] = p.bob_ack_forms();
    EXPECT_EQ(older ? signed_ : tagged, 1 + p.alice_chunks.size());
    EXPECT_EQ(older ? tagged : signed_, 0u);
  }
}

// Bob is away while Alice sends him a message and a file. Acknowledgements
// of each in his name, unsigned, tagged with a made-up tag, or carrying the
// tag of his own acknowledgement of another message, settle nothing: no
// delivery, no chunk counted, nothing failed. Back, his own settle each once.
TEST(AcknowledgementTags, ForgedAcknowledgementsOfSealedTrafficSettleNothing) {
  kestrane::testing::ScratchDir root("kestrane-ffi-forged-tags", kestrane::testing::memory_temp_directory());
  TaggedAckPair p(root.path().string());
  auto earlier = p.alice->send_message(p.bob.addr, "earlier", MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(p.run_until([&] { return TaggedAckPair::heard(p.alice, TaggedAckPair::delivered(*earlier)); }));
  ASSERT_FALSE(p.acks.empty());
  const std::string bobs_tag = p.acks.back().metadata.at(protocol::kAckTagKey);

  p.bob_away = true;
  auto message = p.alice->send_message(p.bob.addr, "while away", MessagePriority::Medium, std::nullopt);
  auto file = p.alice->send_file(p.bob.addr, tagged_file(3), "c.bin");
  ASSERT_TRUE(message && file);
  p.step(1000);
  ASSERT_FALSE(p.alice_chunks.empty());
  std::vector<core::MessageId> ids = p.alice_chunks;
  ids.push_back(core::parse_message_id(*message).value());
  const base::Bytes made_up(32, 0x5a);
  for (const core::MessageId& id : ids) {
    core::Message unsigned_ack = p.ack_in_bobs_name(id);
    core::Message made_up_tag = p.ack_in_bobs_name(id);
    made_up_tag.metadata[protocol::kAckTagKey] = base::base64_encode(made_up);
    core::Message borrowed_tag = p.ack_in_bobs_name(id);
    borrowed_tag.metadata[protocol::kAckTagKey] = bobs_tag;
    for (const core::Message* forged : {&unsigned_ack, &made_up_tag, &borrowed_tag}) p.feed_alice(*forged);
  }
  p.run_until([] { return false; }, 30);
  EXPECT_FALSE(TaggedAckPair::heard(p.alice, TaggedAckPair::delivered(*message))) << p.alice.events;
  EXPECT_EQ(occurrences(p.alice.events, "\"type\":\"file_progress\""), 1u) << "only the transfer's start";
  EXPECT_FALSE(TaggedAckPair::heard(p.alice, "\"type\":\"media_sent\""));
  EXPECT_FALSE(TaggedAckPair::heard(p.alice, "_failed\""));

  p.bob_away = false;
  ASSERT_TRUE(p.run_until(
      [&] {
        return TaggedAckPair::heard(p.alice, TaggedAckPair::delivered(*message)) &&
               TaggedAckPair::heard(p.alice, "\"type\":\"media_sent\"");
      },
      600));
  p.step(1000);
  EXPECT_EQ(occurrences(p.alice.events, TaggedAckPair::delivered(*message)), 1u);
  EXPECT_EQ(occurrences(p.alice.events, "\"type\":\"media_sent\""), 1u);
  EXPECT_EQ(occurrences(p.bob.events, "\"type\":\"file_received\""), 1u);
  EXPECT_EQ(occurrences(p.bob.events, "\"content\":\"while away\""), 1u);
}

}  // namespace
}  // namespace kestrane::ffi
