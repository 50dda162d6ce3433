// The poll queue over a hand-over ledger: what the ledger keeps waits in it
// when the queue has no room, in its place, and is read back when its turn
// comes; only events nothing keeps are dropped to make room.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/fake_env.h"
#include "base/hex.h"
#include "base/log.h"
#include "core/message_fixture.h"
#include "crypto/sha256.h"
#include "ffi/host_events.h"
#include "protocol/handover_ledger.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/receive_event_builders.h"
#include "protocol_api/event/transport_events.h"
#include "testing/memory_stores.h"

namespace kestrane::ffi {
namespace {

namespace event = protocol::event;

struct PollQueueLedger {
  base::FakeEnv env;
  std::shared_ptr<protocol::HandoverLedger> ledger = std::make_shared<protocol::HandoverLedger>();
  HostEvents events{ledger};

  PollQueueLedger() {
    protocol::RecordKey key{};
    key.fill(3);
    ledger->attach(std::make_shared<kestrane::testing::MemoryProtocolStateStore>(), key, &env);
  }
  // A received text, kept by the ledger before it is raised, as the receive
  // loop does; its id.
  std::string message(int n) {
    using namespace core::testing;
    core::Message m = blank_message(base::Uuid::new_v4(env), user("alice"), user("bob"), app("chat"));
    m.content = "text " + std::to_string(n);
    EXPECT_TRUE(ledger->hold_received(m, "internet", true));
    events.on_core_event(event::message_received_from(m, "internet", m.timestamp, true));
    return core::display_message_id(m.id);
  }
  void notice(int n) { events.on_core_event(event::NeighborLost{"notice " + std::to_string(n)}); }
  // What the host takes, each text shortened to what tells it apart.
  std::vector<std::string> poll_all() {
    std::vector<std::string> out;
    while (auto text = events.poll()) {
      const std::string json(text->view());
      const auto at = json.find("\"content\":\"");
      const auto peer = json.find("\"peer_id\":\"");
      if (at != std::string::npos) out.push_back(json.substr(at + 11, json.find('"', at + 11) - at - 11));
      else if (peer != std::string::npos) out.push_back(json.substr(peer + 11, json.find('"', peer + 11) - peer - 11));
      else out.push_back(json);
    }
    return out;
  }
};

TEST(PollQueue, KeptEventsWaitInTheLedgerAndComeOutInOrderOnce) {
  PollQueueLedger q;
  q.events.bound_queue(3, kEventQueueByteCap);
  base::log::CaptureSink logs;
  q.message(1);
  q.notice(1);
  q.message(2);
  q.notice(2);  // the queue is full: notice 1 goes for it
  q.message(3);  // waits in the ledger
  q.notice(3);  // notice 2 goes for it
  q.message(4);
  q.message(5);
  EXPECT_EQ(q.events.queued(), 6u);
  const auto dropped = logs.with_message(kEventQueueDropped);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(*dropped[0].field("dropped"), "1");
  EXPECT_EQ(q.poll_all(), (std::vector<std::string>{"text 1", "text 2", "text 3", "notice 3", "text 4", "text 5"}));
  EXPECT_EQ(q.ledger->held_count(), 0u) << "each the host's at the poll after it";
}

TEST(PollQueue, AWaitingEventItsHostAlreadyHadIsNotRaisedAgain) {
  PollQueueLedger q;
  q.events.bound_queue(1, kEventQueueByteCap);
  q.message(1);
  const std::string second = q.message(2);
  q.message(3);
  // The second reached its host another way while it waited (a callback set meanwhile).
  q.ledger->handed_over({protocol::HandoverKey::Kind::Received, second});
  EXPECT_EQ(q.poll_all(), (std::vector<std::string>{"text 1", "text 3"}));
}

// A file whose text is larger than the whole queue takes its turn, whole,
// and pushes out nothing kept; notices behind it wait behind it.
TEST(PollQueue, AFileLargerThanTheQueueTakesItsTurnWhole) {
  PollQueueLedger q;
  q.events.bound_queue(kEventQueueCap, 4096);
  q.message(1);
  base::Bytes bytes(9'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
  event::FileReceived file;
  file.file_id = "big";
  file.file_name = "big.bin";
  file.file_size = bytes.size();
  file.sender = "alice";
  file.content_type = "file";
  file.file_data =
      event::FileData({base::Bytes(bytes.begin(), bytes.begin() + 5'000), base::Bytes(bytes.begin() + 5'000, bytes.end())});
  ASSERT_TRUE(q.ledger->hold_file(file, base::to_hex(crypto::sha256(bytes))));
  q.events.on_core_event(file);
  q.notice(1);
  q.message(2);
  std::vector<std::string> texts;
  while (auto text = q.events.poll()) texts.emplace_back(text->view());
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[0].find("text 1"), std::string::npos);
  EXPECT_NE(texts[1].find("\"file_data\":\"" + base::base64_encode(bytes) + "\""), std::string::npos);
  EXPECT_NE(texts[2].find("notice 1"), std::string::npos);
  EXPECT_NE(texts[3].find("text 2"), std::string::npos);
}

}  // namespace
}  // namespace kestrane::ffi
