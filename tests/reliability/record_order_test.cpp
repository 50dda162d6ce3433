/*
 * Feeds small, hand-ordered record lists to the ordering functions and checks the exact sequence
 * that comes out. The restore sorts go by time, then by message id or by input order; the others
 * go by listed position, by score and hash, or by transport kind. Ids are built from one or two
 * chosen bytes and times from plain seconds, so a tie is there only where a test sets it up. The
 * last test runs the search for the oldest message, which reads per-peer queues and returns a peer
 * and an index.
 */
#include "reliability/record_order.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "base/siphash.h"
#include "core/pending_message.h"

namespace kestrane::reliability {
namespace {

using base::UtcDateTime;
using core::TransportType;

// Sets only the first and last of the 16 bytes. The first decides a comparison between ids that
// differ in it, and the last separates ids that share it: uuid(0x9f, 1) sorts before uuid(0x9f,
// 2), and both before uuid(0xa0).
core::MessageId uuid(std::uint8_t first, std::uint8_t last = 0) {
  base::Uuid::Bytes16 b{};
  b[0] = first;
  b[15] = last;
  return core::MessageId(b);
}

UtcDateTime at(std::int64_t secs, std::uint32_t nanos = 0) { return UtcDateTime::from_unix(secs, nanos); }

// Fills just the two fields the pending orders look at; the others keep their defaults.
core::PendingMessage pending(core::MessageId id, UtcDateTime queued) {
  core::PendingMessage m;
  m.message_id = id;
  m.queued_at = queued;
  return m;
}

// The tag is not a sort key. It marks the input position, so a test can see whether records with
// equal times kept their order.
struct Outbox {
  UtcDateTime last_sent_at;
  int tag;
};
struct Descriptor {
  UtcDateTime queued_at;
  int tag;
};
struct Held {
  core::MessageId id;
};
// The time is signed and the id sits one level down, in message.id, which is the path the custody
// sort has to follow.
struct Custody {
  std::int64_t accepted_at_ms;
  Held message;
};
struct PendingDecrypt {
  std::int64_t first_received_at_ms;
  Held message;
};

// Works for both tagged record types, and turns a sorted list into plain numbers that gtest can
// print on a mismatch.
template <class T>
std::vector<int> tags(const std::vector<T>& v) {
  std::vector<int> out;
  for (const T& e : v) out.push_back(e.tag);
  return out;
}

TEST(RecordOrder, R1OutboxNewestFirstStable) {
  // Tags 3 and 4 share the time 39'600 and must stay in input order, between the newest (2) and
  // the oldest (1).
  std::vector<Outbox> v{{at(36'000), 1}, {at(43'200), 2}, {at(39'600), 3}, {at(39'600), 4}};
  sort_restored_outbox(v);
  EXPECT_EQ(tags(v), (std::vector<int>{2, 3, 4, 1}));
}

TEST(RecordOrder, R2DescriptorsNewestFirstStable) {
  std::vector<Descriptor> v;
  for (int i = 0; i < 17; ++i) v.push_back({at(1'000 + i), i});
  // Tag 99 ties with tag 16 at second 1'016 but was added later, so a stable sort puts it second.
  // A sort that did not keep ties in order could bring it to the front.
  v.push_back({at(1'016), 99});
  sort_restored_media_descriptors(v);
  EXPECT_EQ(v.front().tag, 16);
  EXPECT_EQ(v[1].tag, 99);
  EXPECT_EQ(v.back().tag, 0);  // the oldest is the one a cap of 16 drops
}

TEST(RecordOrder, R3CustodyOldestThenIdAsSignedMs) {
  // Time -5 comes before 0; read as unsigned it would be huge and sort last. The four records at
  // time 7 are then ordered by id alone, first byte before last byte.
  std::vector<Custody> v{{0, {uuid(0x01)}}, {-5, {uuid(0x02)}}, {7, {uuid(0xa0)}}, {7, {uuid(0x9f)}},
                         {7, {uuid(0x9f, 2)}}, {7, {uuid(0x9f, 1)}}};
  sort_restored_custody(v);
  std::vector<core::MessageId> ids;
  for (const auto& c : v) ids.push_back(c.message.id);
  EXPECT_EQ(ids, (std::vector<core::MessageId>{uuid(0x02), uuid(0x01), uuid(0x9f), uuid(0x9f, 1), uuid(0x9f, 2),
                                               uuid(0xa0)}));
  // The same order as the text forms: digit 9 before the letter a.
  EXPECT_LT(core::display_message_id(uuid(0x9f)), core::display_message_id(uuid(0xa0)));
}

TEST(RecordOrder, R4PendingOldestThenIdToTheNanosecond) {
  // Three entries fall in the same second, 4 or 5 nanoseconds into it. Rounded to milliseconds
  // they would tie and come out by id as 1, 2, 3; at full precision id 2 goes first, and only 1
  // and 3 are left to the id.
  std::vector<core::PendingMessage> v{pending(uuid(3), at(10, 5)), pending(uuid(2), at(10, 4)),
                                      pending(uuid(1), at(10, 5)), pending(uuid(0), at(9, 999'999'999))};
  sort_restored_pending_messages(v);
  std::vector<core::MessageId> ids;
  for (const auto& m : v) ids.push_back(m.message_id);
  EXPECT_EQ(ids, (std::vector<core::MessageId>{uuid(0), uuid(2), uuid(1), uuid(3)}));
}

TEST(RecordOrder, R5PendingDecryptFirstReceivedFirst) {
  // The two records at time 10 are given with the larger id first, so input order alone cannot
  // produce the expected result.
  std::vector<PendingDecrypt> v{{20, {uuid(1)}}, {10, {uuid(9)}}, {10, {uuid(2)}}};
  sort_restored_pending_decrypt(v);
  EXPECT_EQ(v[0].message.id, uuid(2));
  EXPECT_EQ(v[1].message.id, uuid(9));
  EXPECT_EQ(v[2].message.id, uuid(1));
}

TEST(RecordOrder, R6PositionsThenUnlistedInTheirOrder) {
  // Every message has the same queue time, so time cannot influence the outcome. Positions are
  // given as text ids, the form that the text helper makes.
  auto p = [](std::uint8_t n) { return pending(uuid(n), at(0)); };
  auto text = [](std::uint8_t n) { return core::display_message_id(uuid(n)); };
  const std::uint8_t a = 1, b = 2, c = 3, x = 8, y = 9;
  struct Case {
    std::vector<std::uint8_t> queue;
    std::vector<std::string> positions;
    std::vector<std::uint8_t> expected;
  };
  // In the first case b is listed but not queued and leaves no gap: a and c lead in listed order,
  // then x and y follow as they stood in the queue. With no listed id in the queue, or no list at
  // all, the queue stays unchanged.
  const Case cases[] = {
      {{x, c, a, y}, {text(a), text(b), text(c)}, {a, c, x, y}},
      {{c, a}, {text(a), text(c), text(a)}, {a, c}},  // a listed twice takes its first place
      {{y, x}, {text(a)}, {y, x}},
      {{y, x}, {}, {y, x}},
  };
  for (const Case& k : cases) {
    std::vector<core::PendingMessage> v;
    for (auto n : k.queue) v.push_back(p(n));
    sort_pending_by_position(v, k.positions);
    std::vector<std::uint8_t> got;
    // The number given to uuid went into byte 0, so reading that byte recovers it.
    for (const auto& m : v) got.push_back(m.message_id.bytes()[0]);
    EXPECT_EQ(got, k.expected);
  }
}

TEST(RecordOrder, R7ScoreThenStableHash) {
  const std::string id1 = core::display_message_id(uuid(1));
  const std::string id2 = core::display_message_id(uuid(2));
  // The higher score goes first although it was added last.
  std::vector<FanoutCandidate> v{{"p1", 99}, {"p2", 100}};
  order_fanout_neighbors(v, id1, "me");
  EXPECT_EQ(v[0].peer_id, "p2");

  const std::vector<std::string> peers{"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"};
  // Gives all eight peers the same score, so the hash alone decides their order. The list is
  // rebuilt on each call, always from the same starting order.
  auto order_for = [&](const std::string& msg, std::string_view local) {
    std::vector<FanoutCandidate> c;
    for (const auto& p : peers) c.push_back({p, 50});
    order_fanout_neighbors(c, msg, local);
    std::vector<std::string> out;
    for (const auto& e : c) out.emplace_back(e.peer_id);
    return out;
  };
  const auto first = order_for(id1, "me");
  EXPECT_EQ(order_for(id1, "me"), first);
  // Among equal scores the order is ascending by the hash of message id, peer id and local id, in
  // that sequence. The comparison is strict, so two equal hashes among these peers would fail the
  // test.
  for (std::size_t i = 1; i < first.size(); ++i)
    EXPECT_LT(base::hash_strings({id1, first[i - 1], "me"}), base::hash_strings({id1, first[i], "me"}));
  // The message id and the local id both feed the hash, so changing either one reorders these
  // peers.
  EXPECT_NE(order_for(id2, "me"), first);
  EXPECT_NE(order_for(id1, "someone else"), first);
}

TEST(RecordOrder, R8TransportRank) {
  // Kinds that are absent are simply passed over: without WifiDirect, Ble follows Internet
  // directly.
  std::vector<std::pair<TransportType, int>> some{{TransportType::Ble, 0}, {TransportType::Internet, 0},
                                                  {TransportType::Nostr, 0}};
  sort_transport_metrics(some);
  EXPECT_EQ(some[0].first, TransportType::Internet);
  EXPECT_EQ(some[1].first, TransportType::Ble);
  EXPECT_EQ(some[2].first, TransportType::Nostr);
  std::vector<std::pair<TransportType, int>> all{{TransportType::Nostr, 0},     {TransportType::Reticulum, 0},
                                                 {TransportType::Ble, 0},       {TransportType::WifiDirect, 0},
                                                 {TransportType::Internet, 0}};
  sort_transport_metrics(all);
  std::vector<TransportType> kinds;
  for (const auto& e : all) kinds.push_back(e.first);
  EXPECT_EQ(kinds, (std::vector<TransportType>{TransportType::Internet, TransportType::WifiDirect, TransportType::Ble,
                                               TransportType::Reticulum, TransportType::Nostr}));
}

TEST(RecordOrder, R9OldestAcrossPeers) {
  using Queues = std::unordered_map<std::string, std::vector<core::PendingMessage>>;
  // No queues at all and queues that are all empty both give an empty result.
  EXPECT_FALSE(find_oldest_pending_session_message(Queues{}));
  EXPECT_FALSE(find_oldest_pending_session_message(Queues{{"p", {}}, {"q", {}}}));

  // Message 2 is older by a single nanosecond. The result names the peer and the index within that
  // peer's queue.
  Queues q{{"p", {pending(uuid(1), at(36'000))}}, {"q", {pending(uuid(2), at(35'999, 999'999'999))}}};
  EXPECT_EQ(find_oldest_pending_session_message(q), (PendingSlot{"q", 0}));

  // The oldest message is not at the front (times 10, 5, 7), so the search has to look at whole
  // queues, not just their first entries.
  Queues behind{{"p", {pending(uuid(1), at(10)), pending(uuid(2), at(5)), pending(uuid(3), at(7))}}};
  EXPECT_EQ(find_oldest_pending_session_message(behind), (PendingSlot{"p", 1}));

  // At equal times the smaller id wins. That keeps the answer independent of the iteration order
  // of the unordered map.
  Queues tie{{"p", {pending(uuid(9), at(5))}}, {"q", {pending(uuid(4), at(5))}}};
  EXPECT_EQ(find_oldest_pending_session_message(tie), (PendingSlot{"q", 0}));

  // With time and id both equal, the lower index is returned.
  Queues same{{"p", {pending(uuid(4), at(5)), pending(uuid(4), at(5))}}};
  EXPECT_EQ(find_oldest_pending_session_message(same), (PendingSlot{"p", 0}));
}

}  // namespace
}  // namespace kestrane::reliability
