/*
 * Checks how a transport asks relays for key-package records by address and for discovery records
 * by username, and how it judges the events that come back. A request waits in a queue until
 * get_next_query turns it into a REQ with a fresh query id; events and the completion call must
 * then quote that id. The tests pin the bounds along that path: the repeat window, the queue and
 * memory caps, the in-flight table and the number of events one query may take. An event that
 * fails a check gives an empty result and not an error.
 */
#include "transport/nostr_lookups.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "crypto/nostr_event.h"
#include "transport/nostr_event_builders.h"
#include "transport/nostr_fixture.h"

namespace kestrane::transport {
namespace {

using testing::nostr_address;
using testing::relay_event;

// Builds on the pair of transports that share one fake clock, so a record drained from one can be
// fed to the other as a relay's answer without any network.
class NostrLookupsTest : public testing::NostrPairFixture {
 protected:
  // The event inside a drained publication, as a relay would return it.
  static base::Bytes lookups_event_bytes(const NostrOutbound& o) { return base::to_bytes(relay_event(o.relay_frame).dump()); }

  // Takes the query off its queue. When there is none, the test is marked failed and an empty
  // query returned, so the caller goes on without reading a missing value.
  NostrQuery next_query(NostrTransport& t) {
    auto q = t.get_next_query();
    EXPECT_TRUE(q && *q);
    return q && *q ? **q : NostrQuery{};
  }
};

TEST_F(NostrLookupsTest, KeyPackageLookupRepeatWindowAndBounds) {
  EXPECT_TRUE(alice->request_key_package_lookup(bob_address));
  EXPECT_FALSE(alice->request_key_package_lookup(bob_address));  // queued already
  // Draining empties the queue, so the next refusal can only come from the memory of the earlier
  // request.
  next_query(*alice);
  env->advance_ms(299'000);
  EXPECT_FALSE(alice->request_key_package_lookup(bob_address));
  // Now exactly 300 s have passed since the first request, and that is enough. The refused attempt
  // at 299 s did not restart the window, or this one would be refused as well.
  env->advance_ms(1'000);
  EXPECT_TRUE(alice->request_key_package_lookup(bob_address));
  EXPECT_FALSE(alice->request_key_package_lookup("not an address"));
  alice->set_cold_contact_enabled(false);
  EXPECT_FALSE(alice->request_key_package_lookup(nostr_address(50)));
  alice->set_cold_contact_enabled(true);

  // Bob's second request still sits in the queue, so the loop runs on the queue's length and not
  // on a fixed count. Seeds start at 100 to keep clear of the addresses used above.
  for (std::uint8_t i = 0; alice->lookups().queued_address_lookups() < kNostrLookupQueueCap; ++i)
    ASSERT_TRUE(alice->request_key_package_lookup(nostr_address(static_cast<std::uint8_t>(100 + i))));
  EXPECT_FALSE(alice->request_key_package_lookup(nostr_address(3)));  // the 65th
}

TEST_F(NostrLookupsTest, RememberedRecipientsAreForgottenAtOnceWhenFull) {
  // A table of its own starts with nothing remembered, and it takes the recipient text and the
  // address bytes as separate arguments.
  NostrLookups lookups(env);
  base::AddressBytes a{};
  for (std::size_t i = 0; i < kNostrLookupMemoryCap; ++i) {
    if (lookups.queued_address_lookups() == kNostrLookupQueueCap)
      while (lookups.get_next_query().value()) {
      }
    // Two bytes carry the index so that the addresses differ beyond 256: i = 300 gives a[0] = 44
    // and a[1] = 1.
    a[0] = static_cast<std::uint8_t>(i);
    a[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_TRUE(lookups.request_key_package_lookup("r" + std::to_string(i), a));
  }
  EXPECT_EQ(lookups.remembered_lookups(), kNostrLookupMemoryCap);
  // The third byte was zero in the loop, so this address matches none of those already remembered.
  a[2] = 9;
  ASSERT_TRUE(lookups.request_key_package_lookup("fresh", a));
  // The memory is emptied as a whole and the newcomer then added, which leaves one entry. Evicting
  // just the oldest would have left the count at the cap.
  EXPECT_EQ(lookups.remembered_lookups(), 1u);
}

TEST_F(NostrLookupsTest, QueriesAndTheirRequests) {
  alice->set_username_discovery_enabled(true);
  EXPECT_EQ(alice->queue_username_lookup("carol"), UsernameLookupQueued::Queued);
  EXPECT_EQ(alice->queue_username_lookup("carol"), UsernameLookupQueued::AlreadyQueued);
  ASSERT_TRUE(alice->request_key_package_lookup(bob_address));

  const NostrQuery kp = next_query(*alice);  // addresses first, whatever the order
  EXPECT_EQ(kp.query_id.size(), 32u);
  EXPECT_EQ(kp.username, std::nullopt);
  // Both sides are parsed before comparing, so member order and spacing in the request do not
  // matter. The filter carries Bob's routing tag and not his address.
  EXPECT_EQ(nlohmann::json::parse(kp.request),
            nlohmann::json::parse("[\"REQ\",\"" + kp.query_id + "\",{\"#p\":[\"" + bob->routing_tag() +
                                  "\"],\"kinds\":[30443],\"limit\":5}]"));
  const NostrQuery user = next_query(*alice);
  EXPECT_EQ(user.username, "carol");
  EXPECT_EQ(nlohmann::json::parse(user.request),
            nlohmann::json::parse("[\"REQ\",\"" + user.query_id + "\",{\"#p\":[\"" +
                                  crypto::nostr_discovery_tag("carol").value() +
                                  "\"],\"kinds\":[30777],\"limit\":16}]"));
  EXPECT_EQ(alice->get_next_query().value(), std::nullopt);
  // An address query has no username to give back, so completing it returns nothing. A username
  // query returns its name once; the second completion finds the entry gone.
  EXPECT_EQ(alice->complete_query(kp.query_id), std::nullopt);
  EXPECT_EQ(alice->complete_query(user.query_id), "carol");
  EXPECT_EQ(alice->complete_query(user.query_id), std::nullopt);
}

TEST_F(NostrLookupsTest, UsernameLookupSwitchesQueueBoundAndCancel) {
  EXPECT_EQ(alice->queue_username_lookup("carol"), UsernameLookupQueued::NotAllowed);
  alice->set_username_discovery_enabled(true);
  alice->set_cold_contact_enabled(false);
  // Username lookups need both switches: discovery alone is not enough while cold contact is off.
  EXPECT_EQ(alice->queue_username_lookup("carol"), UsernameLookupQueued::NotAllowed);
  alice->set_cold_contact_enabled(true);
  for (std::size_t i = 0; i < kNostrLookupQueueCap; ++i)
    ASSERT_EQ(alice->queue_username_lookup("u" + std::to_string(i)), UsernameLookupQueued::Queued);
  EXPECT_EQ(alice->queue_username_lookup("one more"), UsernameLookupQueued::Full);
  // queue_lookup reports the same outcome as a plain integer, where 3 is a full queue.
  EXPECT_EQ(alice->queue_lookup("one more"), 3);
  EXPECT_TRUE(alice->cancel_username_lookup("u0"));
  EXPECT_FALSE(alice->cancel_username_lookup("u0"));
  // Cancelling takes out the one name and keeps the order of the rest, so "u1" moves up to the
  // front.
  EXPECT_EQ(next_query(*alice).username, "u1");
}

TEST_F(NostrLookupsTest, InFlightTableIsBounded) {
  NostrLookups lookups(env);
  // The loop runs once more than the table has room for. The last query must still be handed out,
  // and the count must stay at the cap, so an older entry has to make way.
  for (std::size_t i = 0; i <= kNostrQueriesInFlightCap; ++i) {
    ASSERT_EQ(lookups.queue_username_lookup("u" + std::to_string(i)), UsernameLookupQueued::Queued);
    ASSERT_TRUE(lookups.get_next_query().value());
    EXPECT_LE(lookups.queries_in_flight(), kNostrQueriesInFlightCap);
  }
  EXPECT_EQ(lookups.queries_in_flight(), kNostrQueriesInFlightCap);
}

// Bob publishes a key-package record; Alice, knowing only his address, finds it.
TEST_F(NostrLookupsTest, ColdContactRecordOpensForWhoKnowsTheAddress) {
  // The sink has to exist before the calls it should record, as the log lines are counted further
  // down.
  base::log::CaptureSink logs;
  bob->publish_key_package_record("slot-a", base::to_bytes("__MLS_KEY_PKG__{}"));
  // Bob was not set to Available; publications can be drained all the same, unlike frames, which
  // send refuses in that state.
  const NostrOutbound published = drain(*bob);
  EXPECT_EQ(published.message_id, "__nostr_kp__:slot-a");
  EXPECT_TRUE(testing::nostr_event_is_valid(relay_event(published.relay_frame)));
  ASSERT_TRUE(alice->request_key_package_lookup(bob_address));
  const NostrQuery q = next_query(*alice);
  auto got = alice->query_event_received(q.query_id, lookups_event_bytes(published));
  ASSERT_TRUE(got && *got);
  const auto& record = std::get<NostrKeyPackageRecord>(**got);
  // The author is the key that signed the event. Alice was not given it beforehand; she learns it
  // from the record.
  EXPECT_EQ(record.author, bob->public_key_hex());
  EXPECT_EQ(record.plaintext, base::to_bytes("__MLS_KEY_PKG__{}"));
  EXPECT_EQ(record.queried_address, bob_address);
  // The same event again is a duplicate for this query.
  EXPECT_EQ(alice->query_event_received(q.query_id, lookups_event_bytes(published)).value(), std::nullopt);
  EXPECT_EQ(logs.with_message("Duplicate Nostr resolution record for this query; already taken").size(), 1u);

  // A forged record: sealed for another address, it does not open here.
  auto mallory = NostrTransport::create(env, nostr_address(77)).value();
  mallory->publish_key_package_record("slot-a", base::to_bytes("__MLS_KEY_PKG__{\"forged\":1}"));
  // The answer is a success holding nothing: a record that does not open is skipped and the query
  // stays usable.
  EXPECT_EQ(alice->query_event_received(q.query_id, lookups_event_bytes(drain(*mallory))).value(), std::nullopt);
  EXPECT_EQ(logs.with_message("Nostr key-package record did not open").size(), 1u);
}

TEST_F(NostrLookupsTest, QueryEventChecks) {
  base::log::CaptureSink logs;
  alice->set_username_discovery_enabled(true);
  bob->set_username_discovery_enabled(true);
  bob->publish_discovery_claim("carol", "{\"v\":1}");
  const NostrOutbound claim = drain(*bob);
  ASSERT_EQ(alice->queue_username_lookup("carol"), UsernameLookupQueued::Queued);
  const NostrQuery q = next_query(*alice);

  nlohmann::json forged = relay_event(claim.relay_frame);
  forged["content"] = forged["content"].get<std::string>() + "";
  forged["created_at"] = forged["created_at"].get<std::int64_t>() + 1;  // the signature no longer holds
  // A kind-30443 event is a key-package record, which does not answer a username query.
  nlohmann::json wrong_kind = relay_event(claim.relay_frame);
  wrong_kind["kind"] = 30443;
  // The id is among the members the signature check needs, so leaving it out ends in the same log
  // line as a broken signature.
  nlohmann::json no_id = relay_event(claim.relay_frame);
  no_id.erase("id");

  // A null log means the case makes no claim about logging. The order of the cases does not change
  // their results, but five of them are counted against the query's event ceiling used at the end.
  struct Case {
    std::string name;
    std::string query_id;
    base::Bytes event;
    bool opens;
    const char* log;
  } cases[] = {
      {"unknown query", "nope", lookups_event_bytes(claim), false, "Nostr query event for an unknown query"},
      {"not json", q.query_id, base::to_bytes("{"), false, "Unparseable Nostr resolution record"},
      {"wrong kind", q.query_id, base::to_bytes(wrong_kind.dump()), false, nullptr},
      {"bad signature", q.query_id, base::to_bytes(forged.dump()), false,
       "Discovery event failed its own signature check; ignoring"},
      {"no id fails verification", q.query_id, base::to_bytes(no_id.dump()), false,
       "Discovery event failed its own signature check; ignoring"},
      {"good", q.query_id, lookups_event_bytes(claim), true, nullptr},
      {"oversized", q.query_id, base::Bytes(kNostrResolutionEventMaxBytes + 1, ' '), false,
       "Oversized Nostr resolution record; ignoring"},
  };
  for (const auto& c : cases) {
    // Clearing for each case lets the count of one below speak for this event alone.
    logs.clear();
    auto got = alice->query_event_received(c.query_id, c.event);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->has_value(), c.opens) << c.name;
    if (c.opens) {
      const auto& record = std::get<NostrDiscoveryRecord>(**got);
      EXPECT_EQ(record.username, "carol");
      EXPECT_EQ(record.plaintext, base::to_bytes("{\"v\":1}"));
    }
    if (c.log) { EXPECT_EQ(logs.with_message(c.log).size(), 1u) << c.name; }
  }
  // Every event counts toward the ceiling, malformed ones included (5 so far;
  // the unknown-query and oversized ones never reached it).
  for (int i = 0; i < 59; ++i) ASSERT_TRUE(alice->query_event_received(q.query_id, base::to_bytes("[")));
  // Five counted cases and 59 malformed events make 64. The claim sent next was already taken in
  // the "good" case, so an empty result alone would prove little; the log line shows that the
  // ceiling stopped it before the duplicate check.
  logs.clear();
  EXPECT_EQ(alice->query_event_received(q.query_id, lookups_event_bytes(claim)).value(), std::nullopt);
  EXPECT_EQ(logs.with_message("Nostr resolution query exceeded its event ceiling; ignoring the rest").size(), 1u);
}

}  // namespace
}  // namespace kestrane::transport
