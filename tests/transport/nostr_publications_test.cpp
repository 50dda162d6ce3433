/*
 * Checks how key-package records, discovery claims and retractions, and deletions are queued,
 * drained and settled beside ordinary frames. A drained publication stays pending until it is
 * confirmed, reported as failed, expired or cut off by a lost link, and its slot or tag then lands
 * in a failed or landed set that empties when taken. Deletions stand outside this tracking. The
 * message counters in the metrics belong to frames and stay at zero here whatever happens to a
 * publication.
 */
#include "transport/nostr_publications.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "crypto/nostr_event.h"
#include "transport/nostr_event_builders.h"
#include "transport/nostr_fixture.h"

namespace kestrane::transport {
namespace {

using testing::relay_event;

class NostrPublicationsTest : public testing::NostrPairFixture {
 protected:
  // The base SetUp creates the transports, so it must run before alice is used.
  void SetUp() override {
    NostrPairFixture::SetUp();
    alice->set_username_discovery_enabled(true);
    carol_tag = crypto::nostr_discovery_tag("carol").value();
  }
  // Ids and tags carry this value, derived from the username, where the calls themselves take the
  // plain name.
  std::string carol_tag;
};

TEST_F(NostrPublicationsTest, PublicationsDrainBeforeFramesAndRetractionsBringADeletion) {
  available(alice);
  alice->set_peer_key(bob_address, bob->public_key_hex());
  // The frame is queued first but drained last. The order out is key packages, discovery events,
  // deletions, then frames, whatever the order in.
  ASSERT_TRUE(alice->send(testing::nostr_message(bob_address, 1, "__MLS_ENC__c")));
  alice->publish_discovery_retraction("carol", "{\"v\":1,\"retracted\":true}");
  alice->publish_key_package_record("slot-a", base::to_bytes("kp"));

  const NostrOutbound kp = drain(*alice);
  EXPECT_EQ(kp.message_id, "__nostr_kp__:slot-a");
  const auto kp_event = relay_event(kp.relay_frame);
  EXPECT_EQ(kp_event["kind"], 30443);
  EXPECT_EQ(kp_event["pubkey"], alice->public_key_hex());
  EXPECT_EQ(kp_event["tags"], nlohmann::json::parse("[[\"d\",\"slot-a\"],[\"p\",\"" + alice->routing_tag() + "\"]]"));

  const NostrOutbound tomb = drain(*alice);
  EXPECT_EQ(tomb.message_id, "__nostr_disc__:" + carol_tag);
  EXPECT_EQ(relay_event(tomb.relay_frame)["kind"], 30777);

  const NostrOutbound del = drain(*alice);
  // A deletion has no slot or tag of its own, so its message id is built from its event id.
  EXPECT_EQ(del.message_id, "__nostr_del__:" + del.event_id);
  const auto del_event = relay_event(del.relay_frame);
  EXPECT_EQ(del_event["kind"], 5);
  EXPECT_EQ(del_event["content"], "");
  EXPECT_EQ(del_event["tags"],
            nlohmann::json::parse("[[\"a\",\"30777:" + alice->public_key_hex() + ":" + carol_tag + "\"],[\"k\",\"30777\"]]"));

  const NostrOutbound frame = drain(*alice);
  EXPECT_EQ(relay_event(frame.relay_frame)["kind"], 1059);
  for (const auto* o : {&kp, &tomb, &del, &frame}) EXPECT_TRUE(testing::nostr_event_is_valid(relay_event(o->relay_frame)));
  // Deletions are not tracked; the others are.
  EXPECT_EQ(alice->pending_confirmations(), 3u);
  // Neither call finds a pending entry for the deletion, so both failed and landed sets stay
  // empty.
  alice->confirm_sent(del.message_id);
  alice->report_send_failure(del.message_id);
  EXPECT_TRUE(alice->take_failed_discovery_publications().empty());
  EXPECT_TRUE(alice->take_landed_discovery_publications().empty());
  // Publications never move the send counters.
  alice->confirm_sent(kp.message_id);
  EXPECT_EQ(alice->metrics().messages_sent, 0u);
}

TEST_F(NostrPublicationsTest, ReplacingAndSwitches) {
  alice->publish_key_package_record("a", base::to_bytes("1"));
  alice->publish_key_package_record("b", base::to_bytes("2"));
  alice->publish_key_package_record("a", base::to_bytes("3"));
  // Publishing "a" again removed the waiting "1" and put "3" at the back of the queue, which is
  // why "b" comes out first.
  EXPECT_EQ(drain(*alice).message_id, "__nostr_kp__:b");
  EXPECT_EQ(drain(*alice).message_id, "__nostr_kp__:a");

  alice->publish_discovery_claim("carol", "claim");
  alice->publish_discovery_retraction("carol", "tombstone");
  EXPECT_EQ(alice->publications().queued_discovery(), 1u);
  drain(*alice);
  // A claim brings no deletion, so the one queued here shows that it was the retraction that got
  // drained.
  EXPECT_EQ(alice->publications().queued_deletions(), 1u) << "the retraction replaced the claim";
  drain(*alice);

  alice->set_username_discovery_enabled(false);
  alice->publish_discovery_claim("carol", "claim");
  EXPECT_EQ(alice->publications().queued_discovery(), 0u);
  // With discovery switched off a new claim is refused, but a retraction still goes in, so that a
  // name already published can be withdrawn.
  alice->publish_discovery_retraction("carol", "tombstone");
  EXPECT_EQ(alice->publications().queued_discovery(), 1u);
  alice->set_cold_contact_enabled(false);
  alice->publish_key_package_record("c", base::to_bytes("4"));
  EXPECT_EQ(alice->publications().queued_key_packages(), 0u);
}

TEST_F(NostrPublicationsTest, SettlementFeedsTheFailedAndLandedSets) {
  base::log::CaptureSink logs;
  available(alice);
  alice->publish_key_package_record("slot-a", base::to_bytes("kp"));
  alice->publish_discovery_claim("carol", "claim");
  const std::string kp = drain(*alice).message_id;
  const std::string disc = drain(*alice).message_id;
  alice->report_send_failure(kp);
  alice->report_send_failure(kp);  // twice: once in the set
  // Taking the set also empties it, as the next line shows, so the host must act on what it gets.
  EXPECT_EQ(alice->take_failed_key_package_publications(), std::vector<std::string>{"slot-a"});
  EXPECT_TRUE(alice->take_failed_key_package_publications().empty());
  // Expired, then confirmed late: the tag is in both sets.
  env->advance_ms(30'001);
  // At 30'001 ms the discovery claim is past the 30 s limit, and this drain sweeps it out as
  // failed. The key package was settled before and is not counted again.
  EXPECT_EQ(alice->get_next_signed_event().value(), std::nullopt);
  alice->confirm_sent(disc);
  EXPECT_EQ(alice->take_failed_discovery_publications(), std::vector<std::string>{carol_tag});
  // A late confirmation still adds to the landed set but does not take the tag out of the failed
  // one; the host sees both.
  EXPECT_EQ(alice->take_landed_discovery_publications(), std::vector<std::string>{carol_tag});
  EXPECT_EQ(alice->metrics().messages_failed, 0u);
  // Each failure report logs its own warning, though the set holds the slot once.
  EXPECT_EQ(logs.with_message("Nostr key-package publication did not reach a relay; the slot will be republished").size(),
            2u);
  // A lost link fails what is pending.
  alice->publish_key_package_record("slot-b", base::to_bytes("kp"));
  // The record must be drained first: while it waits in the queue it is not yet pending.
  drain(*alice);
  alice->set_status(TransportStatus::Disconnected);
  EXPECT_EQ(alice->take_failed_key_package_publications(), std::vector<std::string>{"slot-b"});
}

TEST_F(NostrPublicationsTest, QueuesAreBoundedAndAnOverflowIsNotedAsFailed) {
  for (std::size_t i = 0; i < kNostrKeyPackageQueueCap; ++i)
    alice->publish_key_package_record("k" + std::to_string(i), base::to_bytes("kp"));
  alice->publish_key_package_record("k0", base::to_bytes("again"));  // a replacement still fits
  EXPECT_TRUE(alice->take_failed_key_package_publications().empty());
  // When the queue is full the new slot is turned away and the waiting ones stay. It goes straight
  // into the failed set, so the host knows to publish it again.
  alice->publish_key_package_record("overflow", base::to_bytes("kp"));
  EXPECT_EQ(alice->publications().queued_key_packages(), kNostrKeyPackageQueueCap);
  EXPECT_EQ(alice->take_failed_key_package_publications(), std::vector<std::string>{"overflow"});

  for (std::size_t i = 0; i < kNostrDiscoveryQueueCap; ++i) alice->publish_discovery_retraction("u" + std::to_string(i), "t");
  alice->publish_discovery_retraction("overflow", "t");
  EXPECT_EQ(alice->publications().queued_discovery(), kNostrDiscoveryQueueCap);
  EXPECT_EQ(alice->take_failed_discovery_publications(),
            std::vector<std::string>{crypto::nostr_discovery_tag("overflow").value()});

  NostrPublications table;
  // Deletions bound themselves the other way round: one more than the cap pushes out the oldest,
  // "e0", and "e1" is then at the front.
  for (std::size_t i = 0; i <= kNostrDeletionQueueCap; ++i) table.queue_deletion({"e" + std::to_string(i), "f"});
  EXPECT_EQ(table.queued_deletions(), kNostrDeletionQueueCap);
  EXPECT_EQ(table.pop_deletion()->event_id, "e1");
}

}  // namespace
}  // namespace kestrane::transport
