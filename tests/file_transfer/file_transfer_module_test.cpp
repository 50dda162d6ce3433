// The file-transfer module over two real cores linked in memory: chunks go
// down the send road, are received, acknowledged, reassembled and checked.
#include "file_transfer/file_transfer_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/base64.h"
#include "base/hex.h"
#include "base/uuid.h"
#include "base/log.h"
#include "crypto/sha256.h"
#include "mls/canonical_payload.h"
#include "mls/mls_manager.h"
#include "file_transfer/media_chunk_envelope.h"
#include "persistence/inbound_transfer_records.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/service_events.h"
#include "transfer_pair.h"

namespace kestrane::file_transfer {
namespace {

using protocol::TransportType;
using testing::TransferPair;
namespace event = protocol::event;

base::Bytes module_test_bytes(std::size_t n, std::uint8_t seed) {
  base::Bytes out(n);
  std::uint32_t x = 0x9e3779b9u ^ seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Whether some frame on the wire holds a 64-byte run of the file.
bool wire_shows(const std::vector<core::Message>& wire, const base::Bytes& file) {
  for (const auto& m : wire) {
    if (!m.binary_content) continue;
    const auto& bytes = *m.binary_content;
    for (std::size_t at = 0; at + 64 <= file.size(); at += 4096) {
      auto found = std::search(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                               file.begin() + static_cast<std::ptrdiff_t>(at + 64));
      if (found != bytes.end()) return true;
    }
  }
  return false;
}

std::expected<std::string, protocol::ProtocolError> send_to_b(TransferPair& p, const base::Bytes& data,
                                                         FileSendOptions options = {}) {
  return p.a->files->send_file_transfer(p.b->id(), data, "photo.jpg", core::ContentType::Image,
                                       std::move(options));
}

TEST(FileTransferModule, TransfersArriveOnceWholeWithProgressOnBothSides) {
  struct Case {
    const char* name;
    bool sealed;
    TransportType kind;
    std::size_t size;
  };
  const Case cases[] = {
      {"plain over the Internet relay", false, TransportType::Internet, 600'000},
      {"sealed over the Internet relay", true, TransportType::Internet, 600'000},
      {"sealed over BLE", true, TransportType::Ble, 50'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferPair p(c.sealed, c.kind);
    const base::Bytes data = module_test_bytes(c.size, 3);
    auto id = send_to_b(p, data);
    ASSERT_TRUE(id) << id.error().display();
    p.run();
    const auto received = p.b->f.log.of<event::FileReceived>();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].file_id, *id);
    EXPECT_EQ(received[0].sender, p.a->id());
    EXPECT_EQ(received[0].content_type, "image");
    EXPECT_EQ(received[0].file_data.joined(), data);
    EXPECT_EQ(p.a->f.log.of<event::MediaSent>().size(), 1u);
    EXPECT_TRUE(p.a->f.log.of<event::MediaSendFailed>().empty());
    EXPECT_EQ(p.a->f.log.of<event::MessageDelivered>().size(), 0u) << "chunk acknowledgements are progress";
    EXPECT_EQ(wire_shows(p.wire, data), !c.sealed);
    for (auto* log : {&p.a->f.log, &p.b->f.log}) {
      const auto progress = log->of<event::FileProgress>();
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back().percentage, 100);
      for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_LT(progress[i - 1].percentage, progress[i].percentage) << "at most one event per whole percent";
    }
    EXPECT_TRUE(p.a->files->outbound().outbound_media().empty());
    EXPECT_FALSE(p.a->ctx().media().find(*id)) << "the descriptor goes at completion";
  }
}

TEST(FileTransferModule, RefusedChunksAreNotAcknowledged) {
  TransferPair p(false, TransportType::Ble);
  const base::Bytes data = module_test_bytes(20'000, 5);  // five BLE chunks, two a window
  auto id = send_to_b(p, data);
  ASSERT_TRUE(id);
  // The receiver cancels after the first window arrived: nothing after is taken.
  p.shuttle();
  ASSERT_TRUE(p.b->files->get_file_progress(*id));
  ASSERT_TRUE(p.b->files->cancel_file_transfer(*id));
  EXPECT_FALSE(p.b->files->get_file_progress(*id));
  // Later retries are refused and never acknowledged: the sender never reports the file sent.
  for (int i = 0; i < 40; ++i) {
    p.a->advance_ms(30'000);
    (void)p.a->f.core->process_tick();
    p.shuttle();
  }
  EXPECT_TRUE(p.b->f.log.of<event::FileReceived>().empty());
  EXPECT_TRUE(p.a->f.log.of<event::MediaSent>().empty());
  const auto failed = p.a->f.log.of<event::MediaSendFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].file_id, *id);
  EXPECT_TRUE(failed[0].reason == "stalled" || failed[0].reason == "max retries exceeded") << failed[0].reason;
  EXPECT_TRUE(p.a->files->outbound().outbound_media().empty());
  EXPECT_FALSE(p.a->ctx().media().find(*id)) << "an ended transfer's descriptor goes";
}

// A transfer the receiver no longer takes ends once at the sender, when a
// chunk's retries run out or the transfer stalls, and takes its chunk
// messages with it: none waits for an acknowledgement or a retry, none goes
// out again, none is reported failed as a message of the host's, and the
// transfer's slot to the recipient is free.
TEST(FileTransferModule, ATransferThatEndsTakesItsChunkMessagesWithIt) {
  const struct {
    const char* name;
    std::uint32_t max_retries;
    const char* reason;
  } cases[] = {{"stalled", 10, "stalled"}, {"out of retries", 1, "max retries exceeded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferPair p(false, TransportType::Ble);
    protocol::RetryConfig retry = p.a->f.core->owners().config.retry;
    retry.max_retries = c.max_retries;
    ASSERT_TRUE(p.a->f.core->owners().tunables.update_retry_config(retry));
    auto id = send_to_b(p, module_test_bytes(20'000, 21));  // five BLE chunks, two a window
    ASSERT_TRUE(id);
    p.shuttle();
    ASSERT_TRUE(p.b->files->cancel_file_transfer(*id));
    auto second = [&] {
      p.a->advance_ms(1'000);
      (void)p.a->f.core->process_tick();
      p.shuttle();
    };
    for (int s = 0; s < 400 && p.a->f.log.of<event::MediaSendFailed>().empty(); ++s) second();
    const auto failed = p.a->f.log.of<event::MediaSendFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].reason, c.reason);
    const delivery::SendRoad& road = p.a->f.core->owners().send_road;
    EXPECT_EQ(road.acks().pending_count(), 0u);
    EXPECT_EQ(road.retries().size(), 0u);
    EXPECT_TRUE(road.outbox().chunk_outbox().empty());
    EXPECT_EQ(p.a->files->outbound().count_outbound_transfers_to(p.b->id()), 0u);

    const std::size_t sent = p.wire.size();
    for (int s = 0; s < 600; ++s) second();
    EXPECT_EQ(p.wire.size(), sent) << "nothing of it goes to the receiver again";
    EXPECT_TRUE(p.a->f.log.of<event::MessageFailed>().empty());
    EXPECT_EQ(p.a->f.log.of<event::MediaSendFailed>().size(), 1u);
    EXPECT_TRUE(p.b->f.log.of<event::FileReceiveFailed>().empty()) << "the receiver's own cancel was its end";
  }
}

// An inbound transfer ends as stale 300 s after its last admitted chunk,
// not after its first: one still receiving chunks lives on.
TEST(FileTransferModule, InboundTransfersExpireFromTheirLastChunk) {
  TransferPair p(false, TransportType::Ble);
  auto id = send_to_b(p, module_test_bytes(20'000, 10));  // five BLE chunks, two a window
  ASSERT_TRUE(id);
  p.shuttle();  // chunks 0 and 1 at t = 0
  auto tick_b = [&](std::int64_t ms) {
    p.b->advance_ms(ms);
    (void)p.b->f.core->process_tick();
  };
  tick_b(200'000);
  p.a->advance_ms(200'000);
  (void)p.a->f.core->process_tick();  // the pump: chunks 2 and 3 at t = 200 s
  p.shuttle();
  ASSERT_EQ(p.b->files->get_file_progress(*id)->received_chunks, 4u);
  tick_b(300'000);  // 500 s after the first chunk, 300 s after the last
  EXPECT_TRUE(p.b->f.log.of<event::FileReceiveFailed>().empty());
  EXPECT_TRUE(p.b->files->get_file_progress(*id));
  tick_b(1);
  const auto failed = p.b->f.log.of<event::FileReceiveFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].file_id, *id);
  EXPECT_EQ(failed[0].reason, "stale_timeout");
  EXPECT_FALSE(p.b->files->get_file_progress(*id));
  EXPECT_TRUE(p.b->files->inbound_contexts().empty());
}

// Both ends' clocks move on by half a minute, both tick and the frames
// move, `rounds` times or until `done`.
void module_test_half_minutes(TransferPair& p, int rounds, const std::function<bool()>& done) {
  for (int i = 0; i < rounds && !done(); ++i) {
    p.a->advance_ms(30'000);
    p.b->advance_ms(30'000);
    (void)p.a->f.core->process_tick();
    (void)p.b->f.core->process_tick();
    p.shuttle();
  }
}

std::vector<std::string> inbound_records(const testing::TransferEnd& end) {
  return end.stores->state->list_keys(persistence::kInboundTransfersKeyType).value();
}

// The receiver's store refuses every write until healed.
void refuse_receiver_writes(TransferPair& p) {
  p.b->stores->state->fail(kestrane::testing::StoreOp::Store,
                           protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, "disk full"),
                           true);
}

// The sender's retries, half a minute apart, until it reported `sent` files
// sent (or twenty minutes passed); then the receiver got the last of them whole.
void retry_until_sent(TransferPair& p, std::size_t sent, const base::Bytes& last) {
  for (int i = 0; i < 40 && p.a->f.log.of<event::MediaSent>().size() < sent; ++i) {
    p.a->advance_ms(30'000);
    (void)p.a->f.core->process_tick();
    p.shuttle();
  }
  const auto received = p.b->f.log.of<event::FileReceived>();
  ASSERT_EQ(received.size(), sent);
  EXPECT_EQ(received.back().file_data.joined(), last);
  EXPECT_EQ(p.a->f.log.of<event::MediaSent>().size(), sent);
}

// Once the receiver's store heals, the sender's retries complete the file
// once: received whole, reported sent.
void heal_and_expect_the_file_once(TransferPair& p, const base::Bytes& data) {
  p.b->stores->state->clear();
  retry_until_sent(p, 1, data);
}

// A receiver keeps a sealed record of each transfer under way from before its
// first chunk's acknowledgement until its assembly is gone. One that restarts
// mid-transfer has lost the chunks it acknowledged: it takes the transfer
// again only from its start, in order. A sender carrying on where it was gets
// nothing more acknowledged and never reports the file sent, and the receiver
// ends the transfer as failed once it has not started over for the stale
// limit. A sender resuming after its own restart starts over and completes it.
// One restarted after the file arrived reports nothing.
TEST(FileTransferModule, AReceiverRestartedMidTransferTakesItOnlyFromItsStart) {
  {
    SCOPED_TRACE("restarted after the file arrived");
    TransferPair p(false, TransportType::Ble, true, true);
    auto id = send_to_b(p, module_test_bytes(20'000, 12));  // five BLE chunks, two a window
    ASSERT_TRUE(id);
    p.run();
    ASSERT_EQ(p.b->f.log.of<event::FileReceived>().size(), 1u);
    EXPECT_TRUE(inbound_records(*p.b).empty());
    p.restart_b(TransportType::Ble);
    p.b->advance_ms(301'000);
    (void)p.b->f.core->process_tick();
    EXPECT_TRUE(p.b->f.log.of<event::FileReceiveFailed>().empty());
    EXPECT_EQ(p.a->f.log.of<event::MediaSent>().size(), 1u);
  }
  {
    SCOPED_TRACE("restarted mid-transfer, the sender carrying on");
    TransferPair p(false, TransportType::Ble, true, true);
    const base::Bytes data_for_restart = module_test_bytes(20'000, 13);
    auto id = send_to_b(p, data_for_restart);
    ASSERT_TRUE(id);
    p.shuttle();  // chunks 0 and 1 taken and acknowledged
    ASSERT_EQ(p.b->files->get_file_progress(*id)->received_chunks, 2u);
    ASSERT_EQ(inbound_records(*p.b).size(), 1u);
    const base::Bytes stored =
        p.b->stores->state->records.at({std::string(persistence::kInboundTransfersKeyType), inbound_records(*p.b)[0]});
    EXPECT_EQ(std::string_view(base::as_chars(stored)).find("photo.jpg"), std::string_view::npos) << "sealed";

    p.restart_b(TransportType::Ble);
    (void)p.b->f.core->process_tick();
    EXPECT_TRUE(p.b->f.log.of<event::FileReceiveFailed>().empty()) << "it may yet start over";
    EXPECT_EQ(inbound_records(*p.b).size(), 1u);
    module_test_half_minutes(p, 40, [] { return false; });
    const auto ended = p.b->f.log.of<event::FileReceiveFailed>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].file_id, *id);
    EXPECT_EQ(ended[0].file_name, "photo.jpg");
    EXPECT_EQ(ended[0].sender, p.a->id());
    EXPECT_EQ(ended[0].reason, "receiver_restarted");
    EXPECT_TRUE(inbound_records(*p.b).empty());
    EXPECT_TRUE(p.b->f.log.of<event::FileReceived>().empty());
    EXPECT_FALSE(p.b->files->get_file_progress(*id)) << "no later chunk opened an assembly";
    EXPECT_TRUE(p.a->f.log.of<event::MediaSent>().empty());
    EXPECT_EQ(p.a->f.log.of<event::MediaSendFailed>().size(), 1u);

    // The receiver gave it up: sent again under a new id, it arrives.
    ASSERT_TRUE(send_to_b(p, data_for_restart));
    p.run();
    EXPECT_EQ(p.b->f.log.of<event::FileReceived>().size(), 1u);
    EXPECT_EQ(p.a->f.log.of<event::MediaSent>().size(), 1u);
  }
  {
    SCOPED_TRACE("restarted a minute into the transfer, the sender sending it again at once under its id");
    TransferPair p(false, TransportType::Ble, true, true);
    const base::Bytes data = module_test_bytes(20'000, 14);
    auto id = send_to_b(p, data);
    ASSERT_TRUE(id);
    p.shuttle();
    p.a->advance_ms(60'000);
    p.b->advance_ms(60'000);
    p.restart_b(TransportType::Ble);
    module_test_half_minutes(p, 40, [&] { return !p.a->f.log.of<event::MediaSendFailed>().empty(); });
    ASSERT_EQ(p.a->f.log.of<event::MediaSendFailed>().size(), 1u);
    FileSendOptions o;
    o.file_id = *id;
    ASSERT_TRUE(send_to_b(p, data, o));
    p.run();
    const auto received = p.b->f.log.of<event::FileReceived>();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].file_data.joined(), data);
    EXPECT_EQ(p.a->f.log.of<event::MediaSent>().size(), 1u);
    p.b->advance_ms(301'000);
    (void)p.b->f.core->process_tick();
    EXPECT_TRUE(p.b->f.log.of<event::FileReceiveFailed>().empty()) << "one outcome at the receiver";
  }
  {
    SCOPED_TRACE("restarted mid-transfer, then the sender resuming after its own restart");
    TransferPair p(false, TransportType::Ble, true, true);
    const base::Bytes data = module_test_bytes(20'000, 15);
    auto id = send_to_b(p, data);
    ASSERT_TRUE(id);
    p.shuttle();
    ASSERT_EQ(p.b->files->get_file_progress(*id)->received_chunks, 2u);
    const auto descriptor = p.a->ctx().media().find(*id);
    ASSERT_TRUE(descriptor);

    p.restart_b(TransportType::Ble);
    p.restart_a(TransportType::Ble);
    p.a->f.core->owners().media.table()[*id] = *descriptor;
    FileSendOptions o;
    o.file_id = *id;
    auto resumed = p.a->files->send_file_transfer(p.b->id(), data, "photo.jpg", core::ContentType::Image, o);
    ASSERT_TRUE(resumed) << resumed.error().display();
    p.run();
    const auto received = p.b->f.log.of<event::FileReceived>();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].file_data.joined(), data);
    EXPECT_EQ(p.a->f.log.of<event::MediaSent>().size(), 1u);
    EXPECT_TRUE(inbound_records(*p.b).empty());
    p.b->advance_ms(301'000);
    (void)p.b->f.core->process_tick();
    EXPECT_TRUE(p.b->f.log.of<event::FileReceiveFailed>().empty());
  }
}

// A chunk is acknowledged only once its transfer's record is stored: while
// the store refuses the write the sender counts nothing delivered, and the
// retries after it heals complete the file once.
TEST(FileTransferModule, NoChunkIsAcknowledgedBeforeItsTransferIsRecorded) {
  TransferPair p(false, TransportType::Ble, true, true);
  const base::Bytes data = module_test_bytes(20'000, 14);
  auto id = send_to_b(p, data);
  ASSERT_TRUE(id);
  refuse_receiver_writes(p);
  p.shuttle();
  ASSERT_EQ(p.b->files->get_file_progress(*id)->received_chunks, 2u);
  EXPECT_TRUE(inbound_records(*p.b).empty());
  EXPECT_TRUE(p.a->files->outbound().outbound_media().at(*id).acked_chunks.empty());
  ASSERT_NO_FATAL_FAILURE(heal_and_expect_the_file_once(p, data));
  EXPECT_TRUE(inbound_records(*p.b).empty());
}

// A received file is kept, bytes and all, before its last chunk is
// acknowledged, and raised again at each restart until its host has it; a
// chunk of it that comes again (the sender did not hear the acknowledgement
// and seals its retry afresh) is acknowledged again and opens nothing.
TEST(FileTransferModule, AFileIsAcknowledgedOnlyOnceKeptAndRaisedAgainUntilItsHostHasIt) {
  const base::Bytes data = module_test_bytes(20'000, 21);  // five BLE chunks
  {
    SCOPED_TRACE("restarted before its host had it, then after");
    TransferPair p(false, TransportType::Ble, true, true);
    auto id = send_to_b(p, data);
    ASSERT_TRUE(id);
    p.shuttle();
    ASSERT_EQ(inbound_records(*p.b).size(), 1u);
    const std::pair<std::string, std::string> record{std::string(persistence::kInboundTransfersKeyType),
                                                     inbound_records(*p.b)[0]};
    const base::Bytes under_way = p.b->stores->state->records.at(record);
    p.run();
    ASSERT_EQ(p.a->f.log.of<event::MediaSent>().size(), 1u);
    ASSERT_EQ(p.b->f.log.of<event::FileReceived>().size(), 1u);
    // The process ended before its inbound record went: the file ended it.
    p.b->stores->state->records[record] = under_way;
    p.restart_b(TransportType::Ble);
    EXPECT_TRUE(inbound_records(*p.b).empty());
    const auto again = p.b->f.log.of<event::FileReceived>();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].file_id, *id);
    EXPECT_EQ(again[0].content_type, "image");
    EXPECT_EQ(again[0].file_data.joined(), data);
    p.b->f.core->owners().handover->handed_over(*protocol::handover_key_of(protocol::ProtocolEvent(again[0])));
    p.restart_b(TransportType::Ble);
    EXPECT_TRUE(p.b->f.log.of<event::FileReceived>().empty());
    p.b->advance_ms(301'000);
    (void)p.b->f.core->process_tick();
    EXPECT_TRUE(p.b->f.log.of<event::FileReceiveFailed>().empty());
  }
  {
    SCOPED_TRACE("a copy of its last chunk after it was kept");
    TransferPair p(false, TransportType::Ble, true, true);
    auto id = send_to_b(p, data);
    ASSERT_TRUE(id);
    p.run();
    ASSERT_EQ(p.b->f.log.of<event::FileReceived>().size(), 1u);
    core::Message copy = p.wire.back();
    copy.id = core::MessageId(base::Uuid::new_v4(p.a->module_env));
    const std::size_t acks = p.to_a.size();
    TransferPair::feed(*p.b, copy, p.a->id());
    while (p.b->f.core->receive_message()) {
    }
    EXPECT_EQ(p.to_a.size(), acks + 1) << "acknowledged again";
    EXPECT_FALSE(p.b->files->get_file_progress(*id)) << "no assembly opened";
    p.b->advance_ms(301'000);
    (void)p.b->f.core->process_tick();
    EXPECT_EQ(p.b->f.log.of<event::FileReceived>().size(), 1u);
    EXPECT_TRUE(p.b->f.log.of<event::FileReceiveFailed>().empty());
  }
  {
    SCOPED_TRACE("a store that refuses the file withholds its last acknowledgement");
    TransferPair p(false, TransportType::Ble, true, true);
    auto id = send_to_b(p, data);
    ASSERT_TRUE(id);
    for (int i = 0; i < 100 && p.b->files->get_file_progress(*id).value_or(FileTransferProgress{}).received_chunks < 4;
         ++i) {
      p.shuttle();
      (void)p.a->f.core->process_tick();
    }
    ASSERT_EQ(p.b->files->get_file_progress(*id)->received_chunks, 4u);
    refuse_receiver_writes(p);
    p.run();
    EXPECT_TRUE(p.b->f.log.of<event::FileReceived>().empty());
    EXPECT_TRUE(p.a->f.log.of<event::MediaSent>().empty());
    ASSERT_TRUE(p.b->files->get_file_progress(*id));
    EXPECT_EQ(p.b->files->get_file_progress(*id)->received_chunks, 5u) << "whole, waiting for the retry";
    heal_and_expect_the_file_once(p, data);
  }
  {
    SCOPED_TRACE("a second file under the id of one its host does not have yet waits for it");
    TransferPair p(false, TransportType::Ble, true, true);
    FileSendOptions same_id;
    same_id.file_id = "the-id";
    ASSERT_TRUE(send_to_b(p, data, same_id));
    p.run();
    const auto first = p.b->f.log.of<event::FileReceived>();
    ASSERT_EQ(first.size(), 1u);
    const base::Bytes other = module_test_bytes(9'000, 22);
    ASSERT_TRUE(send_to_b(p, other, same_id));
    p.run();
    EXPECT_EQ(p.b->f.log.of<event::FileReceived>().size(), 1u);
    EXPECT_EQ(p.a->f.log.of<event::MediaSent>().size(), 1u) << "its last chunk is not acknowledged";
    p.b->f.core->owners().handover->handed_over(*protocol::handover_key_of(protocol::ProtocolEvent(first[0])));
    retry_until_sent(p, 2, other);
    p.restart_b(TransportType::Ble);
    const auto again = p.b->f.log.of<event::FileReceived>();
    ASSERT_EQ(again.size(), 1u) << "the second, which its host has not had";
    EXPECT_EQ(again[0].file_data.joined(), other);
  }
}

// The relay's word that a chunk's recipient is out of reach names the file
// the chunk carries a piece of.
TEST(FileTransferModule, AnUnreachableChunkNamesItsFile) {
  TransferPair p(false);
  auto id = send_to_b(p, module_test_bytes(1000, 9));
  ASSERT_TRUE(id);
  ASSERT_EQ(p.to_b.size(), 1u);
  const std::string message_id = core::display_message_id(p.to_b.front().id);
  ASSERT_TRUE(p.a->f.core->owners().send_road.handle_send_failed(message_id, "recipient_unreachable", std::nullopt));
  const auto undeliverable = p.a->f.log.of<event::MessageUndeliverable>();
  ASSERT_EQ(undeliverable.size(), 1u);
  EXPECT_EQ(undeliverable[0].message_id, message_id);
  EXPECT_EQ(undeliverable[0].file_id, *id);
}

TEST(FileTransferModule, SendRefusals) {
  TransferPair p(true);
  const base::Bytes small = module_test_bytes(1000, 1);
  ASSERT_TRUE(send_to_b(p, small));
  ASSERT_TRUE(send_to_b(p, small));
  auto third = send_to_b(p, small);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), protocol::ProtocolError::Kind::TooManyMediaTransfers);
  EXPECT_EQ(third.error().display(),
            "Too many concurrent media transfers to " + p.b->id() + "; retry after an active transfer completes");

  TransferPair q(false);
  struct Case {
    const char* name;
    std::size_t size;
    std::optional<std::string> file_id;
    const char* text;
  };
  const Case cases[] = {
      {"empty file", 0, std::nullopt, "File is empty"},
      {"100 MiB and a byte", 104'857'601, std::nullopt, "File size 104857601 exceeds maximum 104857600"},
      {"empty file id", 10, std::string(), "file_id length must be 1..=4096 bytes"},
      {"file id of 4,097 bytes", 10, std::string(4097, 'f'), "file_id length must be 1..=4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSendOptions o;
    o.file_id = c.file_id;
    auto r = q.a->files->send_file_transfer(q.b->id(), base::Bytes(c.size), "f", core::ContentType::File, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(FileTransferModule, RequireEncryptionWithoutMlsIsRefused) {
  testing::TransferEnd strict("carol", false, 3, true);
  testing::TransferPair::link(strict, TransportType::Internet);
  strict.f.start();
  auto r = strict.files->send_file_transfer("dave", module_test_bytes(10, 1), "f",
                                            core::ContentType::File, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), protocol::ProtocolError::Kind::EncryptionFailed);
  EXPECT_NE(r.error().display().find("MLS encryption is required (the default) but MLS is not initialized"),
            std::string::npos)
      << r.error().display();
}

TEST(FileTransferModule, ResumeAfterARestartKeepsTheFirstRunsChunksAndChecksTheBytes) {
  TransferPair p(false, TransportType::Ble);
  const base::Bytes data = module_test_bytes(20'000, 9);  // five BLE chunks
  auto id = send_to_b(p, data);
  ASSERT_TRUE(id);
  p.shuttle();  // the first window of two reaches B
  const auto descriptor = p.a->ctx().media().find(*id);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->chunk_size, 4096u);
  ASSERT_EQ(p.b->files->get_file_progress(*id)->received_chunks, 2u);

  // A restarts on the Internet relay with its descriptor restored.
  p.restart_a(TransportType::Internet);
  p.a->f.core->owners().media.table()[*id] = *descriptor;
  FileSendOptions o;
  o.file_id = *id;
  struct Refusal {
    const char* name;
    std::string recipient;
    base::Bytes bytes;
    std::string text;
  };
  const Refusal refusals[] = {
      {"other bytes", p.b->id(), module_test_bytes(20'000, 10),
       "file_id " + *id + " resend bytes do not match the interrupted transfer's checksum"},
      {"another recipient", "carol", data, "file_id " + *id + " belongs to an interrupted transfer to a different recipient"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = p.a->files->send_file_transfer(r.recipient, r.bytes, "photo.jpg",
                                                  core::ContentType::Image, o);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), r.text);
  }
  auto resumed = p.a->files->send_file_transfer(p.b->id(), data, "photo.jpg", core::ContentType::Image, o);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(*resumed, *id);
  EXPECT_EQ(p.a->files->outbound().media_pumps().at(*id).chunks.size(), 5u) << "the first run's chunk length";
  p.run();
  const auto received = p.b->f.log.of<event::FileReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].file_data.joined(), data);
  EXPECT_EQ(p.a->f.log.of<event::MediaSent>().size(), 1u);
}

TEST(FileTransferModule, HandFedChunksFinaliseIntoAReceivedFile) {
  TransferPair p(false);
  const base::Bytes data = module_test_bytes(10'000, 4);
  auto chunks = p.b->files->manager().split_file("hand", "notes.txt", data, 3000);
  ASSERT_TRUE(chunks);
  std::reverse(chunks->begin(), chunks->end());
  EXPECT_FALSE(p.b->files->finalize_file("hand"));
  for (auto& c : *chunks) ASSERT_TRUE(p.b->files->process_file_chunk(c).is_accepted());
  ASSERT_TRUE(p.b->files->finalize_file("hand"));
  const auto received = p.b->f.log.of<event::FileReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].sender, kManualSender);
  EXPECT_EQ(received[0].file_name, "notes.txt");
  EXPECT_EQ(received[0].file_data.joined(), data);
  EXPECT_FALSE(p.b->files->finalize_file("hand")) << "a finalised assembly is gone";
}

// An inbound transfer ended by the host or by the sender's unblock: nothing
// of it stays, and a data-layer one is reported to the data layer.
TEST(FileTransferModule, EndedInboundTransfersTellTheDataLayer) {
  struct Case {
    const char* name;
    bool data_layer;
    std::function<void(TransferPair&, const std::string&)> end;
  };
  const auto cancel = [](TransferPair& p, const std::string& id) {
    ASSERT_TRUE(p.b->files->cancel_file_transfer(id));
  };
  const auto unblock = [](TransferPair& p, const std::string&) {
    ASSERT_TRUE(p.b->f.core->owners().edges.block_user(p.a->id()));
    ASSERT_TRUE(p.b->f.core->owners().edges.unblock_user(p.a->id()));
  };
  const Case cases[] = {
      {"the host cancels a data-layer transfer", true, cancel},
      {"the sender of a data-layer transfer is unblocked", true, unblock},
      {"the host cancels a file", false, cancel},
      {"the sender of a file is unblocked", false, unblock},
  };
  const core::DataPurpose purpose{core::DataPurpose::Attachment{"hash-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferPair p(true, TransportType::Ble);
    const base::Bytes data = module_test_bytes(20'000, 2);
    auto id = c.data_layer ? p.a->files->send_sealed_document(p.b->id(), data, "hash-1", purpose)
                           : send_to_b(p, data);
    ASSERT_TRUE(id) << id.error().display();
    p.shuttle();
    ASSERT_TRUE(p.b->files->get_file_progress(*id));
    c.end(p, *id);
    EXPECT_FALSE(p.b->files->get_file_progress(*id));
    EXPECT_TRUE(p.b->files->inbound_contexts().empty());
    if (c.data_layer) {
      ASSERT_EQ(p.b->data_layer->failures.size(), 1u);
      EXPECT_EQ(p.b->data_layer->failures[0].sender, p.a->id());
      EXPECT_EQ(p.b->data_layer->failures[0].purpose, purpose);
      EXPECT_EQ(p.b->data_layer->failures[0].reason, "cancelled");
    } else {
      EXPECT_TRUE(p.b->data_layer->failures.empty());
    }
    EXPECT_TRUE(p.b->f.log.of<event::FileReceiveFailed>().empty()) << "the host ended it itself";
    EXPECT_FALSE(p.b->files->cancel_file_transfer(*id)) << "nothing is left to cancel";
    // The rest of the transfer is refused: no file and no second report.
    p.run();
    EXPECT_TRUE(p.b->data_layer->received.empty());
    EXPECT_TRUE(p.b->f.log.of<event::FileReceived>().empty());
    EXPECT_LE(p.b->data_layer->failures.size(), 1u);
  }
}

// What B's module makes of a chunk message from A, altered on the way.
TEST(FileTransferModule, SealedChunkAttackTable) {
  TransferPair p(true);
  auto id = send_to_b(p, module_test_bytes(1000, 6));
  ASSERT_TRUE(id);
  ASSERT_EQ(p.to_b.size(), 1u);
  const core::Message genuine = p.to_b.front();
  p.to_b.clear();
  ASSERT_TRUE(genuine.binary_content && MediaChunkEnvelope::is_envelope(*genuine.binary_content));
  auto sealed = MediaChunkEnvelope::decode(*genuine.binary_content);
  ASSERT_TRUE(sealed);

  struct Case {
    const char* name;
    std::function<void(core::Message&)> alter;
    protocol::DispatchOutcome::Kind outcome;
    std::optional<protocol::SecurityWarningKind> warning;
  };
  const Case cases[] = {
      {"another group's envelope",
       [&](core::Message& m) {
         mls::EncryptedMessage other = *sealed;
         other.group_id = "someone-else's-group";
         m.binary_content = MediaChunkEnvelope::encode(1, other);
       },
       protocol::DispatchOutcome::Kind::Rejected, protocol::SecurityWarningKind::MediaSenderGroupMismatch},
      {"a sender claiming another's envelope", [&](core::Message& m) { m.sender = protocol::testing::user("carol"); },
       protocol::DispatchOutcome::Kind::Rejected, protocol::SecurityWarningKind::MediaSenderGroupMismatch},
      {"a plaintext chunk from an encryption-capable peer",
       [&](core::Message& m) {
         FileChunk c{"plain", "p.bin", 3, 1, 0, base::Bytes{1, 2, 3}, std::string(64, 'a')};
         m.binary_content = c.encode_binary();
       },
       protocol::DispatchOutcome::Kind::Rejected, protocol::SecurityWarningKind::PlaintextReceiveRejected},
      {"an envelope of an unknown version",
       [&](core::Message& m) { (*m.binary_content)[2] = 4; },
       protocol::DispatchOutcome::Kind::Undecryptable, std::nullopt},
      {"the genuine chunk", [](core::Message&) {}, protocol::DispatchOutcome::Kind::Consumed, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.b->f.log.clear();
    core::Message m = genuine;
    c.alter(m);
    const protocol::Inbound in{m, m.content, {}, {}, TransportType::Internet, 0, false, std::nullopt, false};
    EXPECT_EQ(p.b->files->receive(in).kind, c.outcome);
    const auto warnings = p.b->f.log.of<event::SecurityWarning>();
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].reason_code, *c.warning);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
  EXPECT_EQ(p.b->f.log.of<event::FileReceived>().size(), 1u);
}

// A chunk sealed under the session that arrives before the receiver has it
// is held, not acknowledged, and taken once the session is there: B made
// the group and counts it confirmed while A's Welcome is still on the way.
TEST(FileTransferModule, ChunkBeforeItsSessionIsWithheldThenDrained) {
  TransferPair p(true, TransportType::Internet, false);
  ASSERT_TRUE(p.a->layer->sessions().send_key_package(p.b->id(), false));
  const std::string kp_marker(protocol::kKeyPackageMarker);
  const core::Message& kp = p.a->last_sent(kp_marker);
  ::kestrane::session::testing::deliver_key_package(*p.b->layer, p.a->id(), std::string_view(kp.content).substr(kp_marker.size()), true, std::nullopt);
  const std::string welcome_marker = "__MLS_WELCOME__";
  const core::Message welcome = p.b->last_sent(welcome_marker);
  p.to_a.clear();
  p.to_b.clear();
  // As when A's confirmation reached B ahead of A's copy of the Welcome.
  ASSERT_TRUE(p.b->layer->sessions().establishment().apply_session_confirmation(p.a->id(), "confirmation_ack_received"));
  auto ready = p.b->ctx().sessions().session_ready(p.a->id());
  ASSERT_TRUE(ready && *ready);
  p.to_a.clear();

  const base::Bytes data = module_test_bytes(1000, 8);
  auto id = p.b->files->send_file_transfer(p.a->id(), data, "back.bin", core::ContentType::File, {});
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_EQ(p.to_a.size(), 1u);
  p.shuttle();
  EXPECT_EQ(p.a->f.core->owners().inbound.pending_decrypt_queue().total_count(), 1u);
  EXPECT_TRUE(p.a->f.log.of<event::FileReceived>().empty());
  EXPECT_TRUE(p.b->files->outbound().outbound_media().contains(*id));  // not acknowledged

  // The Welcome arrives: A holds the session and the held chunk is taken.
  ::kestrane::session::testing::deliver_welcome(*p.a->layer, p.b->id(), std::string_view(welcome.content).substr(welcome_marker.size()));
  EXPECT_EQ(p.a->f.core->owners().inbound.pending_decrypt_queue().total_count(), 0u);
  const auto received = p.a->f.log.of<event::FileReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].file_id, *id);
  EXPECT_EQ(received[0].file_data.joined(), data);
  p.shuttle();
  EXPECT_EQ(p.b->f.log.of<event::MediaSent>().size(), 1u);
  EXPECT_FALSE(p.b->files->outbound().outbound_media().contains(*id));
}

// A chunk sealed at an epoch of the session that B has not reached is held
// back unacknowledged, so that A's retry brings it again. With recovery on
// B asks A which session it holds; A's signed answer shows another epoch,
// so B resets the session (its reset key package goes to A) and tells its
// host.
TEST(FileTransferModule, AChunkFromAnEpochAheadIsWithheldAndResetsTheSession) {
  TransferPair p(true);
  auto session = mls::session_group_id(p.a->id(), p.b->id());
  ASSERT_TRUE(session);
  auto advanced = p.a->f.core->owners().installation.with_mls([&](mls::MlsManager& m) {
    ASSERT_TRUE(m.self_update(*session)) << "A's session moves one epoch on, B never sees the commit";
  });
  ASSERT_TRUE(advanced);
  ASSERT_TRUE(send_to_b(p, module_test_bytes(1000, 9)));
  ASSERT_EQ(p.to_b.size(), 1u);
  const core::Message ahead = p.to_b.front();
  p.to_b.clear();
  p.to_a.clear();
  base::log::CaptureSink logs;
  auto receive = [&](const core::Message& m) {
    const protocol::Inbound in{m, m.content, {}, {}, TransportType::Internet, 0, false, std::nullopt, false};
    return p.b->files->receive(in).kind;
  };
  auto resets_to_a = [&] {
    std::size_t n = 0;
    for (const auto& m : p.to_a)
      if (m.content.starts_with(protocol::kKeyPackageMarker) &&
          m.content.find("\"session_reset\":true") != std::string::npos)
        ++n;
    return n;
  };
  EXPECT_EQ(receive(ahead), protocol::DispatchOutcome::Kind::Undecryptable);
  EXPECT_EQ(logs.with_message("Encrypted media chunk names an epoch this side never reached; asking the peer which "
                              "session it holds")
                .size(),
            1u);
  EXPECT_EQ(resets_to_a(), 0u) << "a frame anyone could write ends no session";
  ASSERT_EQ(p.to_a.size(), 1u);
  ASSERT_TRUE(p.to_a.front().content.starts_with(protocol::kConfirmProbeMarker));
  // The question reaches A, A's answer reaches B.
  for (auto& m : std::exchange(p.to_a, {})) TransferPair::feed(*p.a, m, p.b->id());
  while (p.a->f.core->receive_message()) {
  }
  for (auto& m : std::exchange(p.to_b, {})) TransferPair::feed(*p.b, m, p.a->id());
  while (p.b->f.core->receive_message()) {
  }
  EXPECT_EQ(resets_to_a(), 1u);
  auto kept = p.b->f.core->owners().installation.with_mls(
      [&](mls::MlsManager& m) { EXPECT_FALSE(m.has_session(p.a->id()).value()); });
  ASSERT_TRUE(kept);
  const auto warnings = p.b->f.log.of<event::SecurityWarning>();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].reason_code, protocol::SecurityWarningKind::SessionRekeyTriggered);
  EXPECT_EQ(warnings[0].reason, "1:1 session torn down and re-advertised after an epoch desync");
  EXPECT_TRUE(p.b->f.log.of<event::FileReceived>().empty());
}

}  // namespace
}  // namespace kestrane::file_transfer
