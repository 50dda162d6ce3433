/*
 * Exercises the sending side of media transfers against a scripted port and a fake clock, with no
 * network or real encryption involved. The first test checks the pure choice of transport, chunk
 * length and window; the others share a fixture that splits a buffer into chunks, starts a
 * transfer and then reads what reached the port. Starting a transfer sends its first window at
 * once, acknowledgements free window slots, and a separate pump call fills them, so tests
 * alternate acknowledging and pumping. The port's lists of sent, persisted, cleared and retired
 * items grow over a whole test, which makes message positions in them meaningful.
 */
#include "file_transfer/outbound_media_transfers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "base/fake_env.h"
#include "base/log.h"
#include "file_transfer/file_transfer_manager.h"
#include "file_transfer/media_chunk_envelope.h"
#include "file_transfer/media_chunk_plaintext.h"
#include "file_transfer/media_transport.h"
#include "file_transfer/scripted_media_port.h"
#include "protocol_api/event/file_events.h"

namespace kestrane::file_transfer {
namespace {

using core::TransportType;
using protocol::event::FileProgress;
using protocol::event::MediaSendFailed;
using protocol::event::MediaSent;

constexpr std::uint64_t kOutboundSecondNs = 1'000'000'000;

// Events as rows of their members' texts.
using ProgressRows = std::vector<std::array<std::string, 4>>;
using EventRows = std::vector<std::array<std::string, 3>>;

// Checks the preference order row by row. Without a usable last transport, Internet comes first,
// then Wi-Fi Direct if the recipient is on it, then Ble. Reticulum is picked only when it was the
// last one used, and a last use that is no longer available is ignored.
TEST(SelectMediaTransport, ChoiceTable) {
  using T = TransportType;
  // The view is filled in order with the available transports, the last one used, and whether the
  // recipient is on Wi-Fi Direct. An empty `expected` means the selection must fail.
  struct Case {
    const char* name;
    MediaTransportView view;
    std::optional<T> expected;
  };
  // The presence flag also overrides last use: a transfer that last went over Wi-Fi Direct falls
  // back to Internet when the recipient is not there.
  const std::vector<Case> cases = {
      {"nothing used yet: Internet first", {{T::Internet, T::WifiDirect, T::Ble}, std::nullopt, true}, T::Internet},
      {"Wi-Fi Direct without the recipient on it", {{T::WifiDirect, T::Ble}, std::nullopt, false}, T::Ble},
      {"Wi-Fi Direct with the recipient on it", {{T::WifiDirect, T::Ble}, std::nullopt, true}, T::WifiDirect},
      {"last used Reticulum", {{T::Internet, T::Reticulum}, T::Reticulum, false}, T::Reticulum},
      {"last used Wi-Fi Direct, recipient elsewhere", {{T::Internet, T::WifiDirect}, T::WifiDirect, false},
       T::Internet},
      {"last used not available", {{T::Ble}, T::Internet, false}, T::Ble},
      {"Reticulum and Nostr only through last use", {{T::Reticulum, T::Nostr}, std::nullopt, false}, std::nullopt},
      {"none available", {{}, T::Internet, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = select_media_transport(c.view);
    if (c.expected) {
      // A fatal check, because the next line dereferences the result; the row's name tells which
      // case failed.
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), "No available transport for media transfer") << c.name;
      EXPECT_EQ(r.error().code(), "transport_send_failed") << c.name;
    }
  }
  EXPECT_EQ(media_chunk_size(T::Reticulum), 4'096u);
  EXPECT_EQ(media_window(T::Reticulum), 2u);
  EXPECT_EQ(media_chunk_size(T::Internet), 262'144u);
  EXPECT_EQ(media_window(T::WifiDirect), 4u);
  // A resume keeps the first run's chunk length whatever it goes on now.
  EXPECT_EQ(transfer_chunk_size(T::Internet, 4'096), 4'096u);
  // With no earlier run to follow, the chunk length comes from the transport itself.
  EXPECT_EQ(transfer_chunk_size(T::Ble, std::nullopt), 4'096u);
}

// Holds the objects under test and the helpers that build, acknowledge and open chunks. Tests
// index `port.sent` directly, so the order in which they start transfers matters: on Internet a
// first window is up to eight messages, on Ble two.
class OutboundFixture : public ::testing::Test {
 protected:
  // Declared first because the members below are constructed from it, and members initialise in
  // declaration order.
  base::FakeEnv env;
  testing::ScriptedMediaPort port{env};
  FileTransferManager splitter{env};
  std::unique_ptr<OutboundMediaTransfers> transfers = std::make_unique<OutboundMediaTransfers>(env, port);

  // Replaces the manager, so live transfers are forgotten, but keeps the port and `acked_`.
  // Messages sent under the old limits therefore stay at the front of `port.sent`.
  void limit(OutboundMediaLimits limits) { transfers = std::make_unique<OutboundMediaTransfers>(env, port, limits); }

  // The chunk length is the caller's choice and need not match the transport's own, so a small
  // buffer can give many chunks: 20 bytes at length 1 make 20. `value()` throws if the splitter
  // refuses the input, which ends the test there.
  NewOutboundTransfer transfer(std::string id, std::size_t bytes, std::uint64_t chunk, TransportType t,
                               std::string recipient = "bob") {
    base::Bytes data(bytes);
    // Byte values repeat after 256, since the index is cut to its low eight bits.
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i);
    NewOutboundTransfer n;
    n.recipient = std::move(recipient);
    n.chunks = splitter.split_file(std::move(id), "pic.jpg", std::move(data), chunk).value();
    n.chunk_size = chunk;
    n.transport = t;
    n.content_type = core::ContentType::Image;
    return n;
  }

  // Acknowledges the oldest sent chunk message not yet acknowledged.
  std::size_t acked_ = 0;
  // Walks `port.sent` in order through the index `acked_`, and gives one place of outbox room back
  // before each acknowledgement. It returns false when no message is left or the manager does not
  // know the id, so `while (ack_next())` stops in both cases. It never pumps; a loop that should
  // send further chunks has to do that itself.
  bool ack_next() {
    if (acked_ >= port.sent.size()) return false;
    ++port.room;
    return transfers->on_chunk_acked(port.sent[acked_++].message.id);
  }

  // The plaintext inside a sealed chunk message from the scripted port.
  MediaChunkPlaintext opened(const core::Message& m, std::uint8_t* version = nullptr) {
    // The message must have binary content. The scripted port leaves the plaintext readable in the
    // ciphertext field, so decoding the envelope and parsing that field is enough and no key is
    // needed.
    const auto& content = *m.binary_content;
    // The envelope's version is its third byte; `at` throws on anything shorter.
    if (version) *version = content.at(2);
    auto sealed = MediaChunkEnvelope::decode(content);
    // The non-fatal form is needed here because gtest's fatal checks only work in functions
    // returning void.
    EXPECT_TRUE(sealed);
    return MediaChunkPlaintext::parse(sealed->ciphertext).value();
  }
};

TEST_F(OutboundFixture, SealedChunksCarryTheSectionsOnChunkZeroOnly) {
  // Ten bytes at length 4 split into 4, 4 and 2, so three chunks, which fit in one Internet window
  // and go out without a pump.
  auto n = transfer("f1", 10, 4, TransportType::Internet);
  core::MediaMetadata meta;
  meta.mime_type = "image/jpeg";
  meta.file_name = "pic.jpg";
  meta.encryption_key = "k";
  n.media_metadata = meta;
  ASSERT_TRUE(transfers->start_transfer(std::move(n)));
  ASSERT_EQ(port.sent.size(), 3u);
  std::uint8_t version = 0;
  const auto first = opened(port.sent[0].message, &version);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(first.sections.media_metadata, meta);  // key material stays inside the seal
  EXPECT_EQ(first.sections.content_type, core::ContentType::Image);
  EXPECT_EQ(FileChunk::decode_binary(first.chunk).value().chunk_index, 0u);
  for (std::size_t i = 1; i < 3; ++i) {
    const auto later = opened(port.sent[i].message, &version);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(later.sections, MediaChunkSections{});
  }
  for (const auto& s : port.sent) {
    EXPECT_EQ(s.transport, TransportType::Internet);
    // The metadata travels inside the seal, so the outer message must not repeat it.
    EXPECT_FALSE(s.message.media_metadata);
    // Outside the seal only the transport and the ask for an acknowledgement under the session.
    EXPECT_EQ(s.message.metadata,
              (std::map<std::string, std::string>{{"__ack_session", "1"}, {"transport_preference", "internet"}}));
  }
  ASSERT_EQ(port.persisted.size(), 1u);
  EXPECT_EQ(port.persisted[0].chunk_size, 4u);
  EXPECT_EQ(port.persisted[0].file_size, 10u);
  // The columns are file id, chunks acknowledged, chunk total and percentage. The start itself
  // raises the zero row, before any acknowledgement.
  EXPECT_EQ(port.progress(), (ProgressRows{{"f1", "0", "3", "0"}}));
}

TEST_F(OutboundFixture, PlainChunkZeroCarriesMetadataWithoutKeyMaterial) {
  // Without sealing, chunk zero's metadata sits on the message itself, where key and IV would be
  // readable, so they have to be stripped before sending.
  port.sealing = false;
  auto n = transfer("f1", 10, 4, TransportType::Internet);
  core::MediaMetadata meta;
  meta.mime_type = "image/jpeg";
  meta.encryption_key = "secret-key";
  meta.iv = "secret-iv";
  n.media_metadata = meta;
  core::MediaRichExtras rich;
  rich.caption = "hello";
  n.rich = rich;
  ASSERT_TRUE(transfers->start_transfer(std::move(n)));
  ASSERT_EQ(port.sent.size(), 3u);
  const core::Message& first = port.sent[0].message;
  ASSERT_TRUE(first.media_metadata);
  EXPECT_EQ(*first.media_metadata, meta.without_key_material());
  // The map is compared whole, so any extra entry fails the test, including the session
  // acknowledgement marker that sealed chunks carry.
  EXPECT_EQ(first.metadata, (std::map<std::string, std::string>{{"original_content_type", "image"},
                                                                {"transport_preference", "internet"}}));
  EXPECT_EQ(FileChunk::decode_binary(*first.binary_content).value().chunk_index, 0u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(port.sent[i].message.media_metadata);
    EXPECT_EQ(port.sent[i].message.metadata.size(), 1u);
  }
}

TEST_F(OutboundFixture, BleWindowAdvancesOneAckAtATime) {
  // Five chunks against a window of two: chunks 0 and 1 go out at the start, and chunk 2 only
  // after one acknowledgement and a pump.
  ASSERT_TRUE(transfers->start_transfer(transfer("f1", 5 * 4096, 4096, TransportType::Ble)));
  EXPECT_EQ(port.sent.size(), 2u);
  transfers->pump_media_chunks();
  EXPECT_EQ(port.sent.size(), 2u);
  ASSERT_TRUE(ack_next());
  transfers->pump_media_chunks();
  // The loop below pumps after each acknowledgement, which lengthens `port.sent` and keeps
  // `ack_next` going until the fifth chunk is acknowledged.
  EXPECT_EQ(port.sent.size(), 3u);
  while (ack_next()) transfers->pump_media_chunks();
  EXPECT_EQ(port.sent.size(), 5u);
  EXPECT_EQ(port.progress(), (ProgressRows{{"f1", "0", "5", "0"},
                                           {"f1", "1", "5", "20"},
                                           {"f1", "2", "5", "40"},
                                           {"f1", "3", "5", "60"},
                                           {"f1", "4", "5", "80"},
                                           {"f1", "5", "5", "100"}}));
  EXPECT_EQ(port.sent_events(), (EventRows{{"f1", "image", "bob"}}));
  // The last acknowledgement alone must empty the transfer, pump and link tables; an entry left
  // behind would keep a finished transfer alive.
  EXPECT_TRUE(transfers->outbound_media().empty());
  EXPECT_TRUE(transfers->media_pumps().empty());
  EXPECT_TRUE(transfers->media_chunk_links().empty());
  EXPECT_EQ(port.cleared, std::vector<std::string>{"f1"});
  // A late second acknowledgement changes nothing.
  EXPECT_FALSE(transfers->on_chunk_acked(port.sent[0].message.id));
  EXPECT_EQ(port.events_of<MediaSent>().size(), 1u);
}

TEST_F(OutboundFixture, ProgressAtMostOncePerWholePercent) {
  // Each of the 250 chunks is worth 0.4 percent, so several acknowledgements share a whole percent
  // and raise a single event. The values 0 to 100 give 101 events.
  ASSERT_TRUE(transfers->start_transfer(transfer("f1", 250, 1, TransportType::Internet)));
  while (ack_next()) transfers->pump_media_chunks();
  const auto progress = port.events_of<FileProgress>();
  ASSERT_EQ(progress.size(), 101u);
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_EQ(progress[i].percentage, progress[i - 1].percentage + 1);
  EXPECT_EQ(progress.back().chunks_sent, 250u);
  EXPECT_EQ(port.events_of<MediaSent>().size(), 1u);
}

TEST_F(OutboundFixture, ThePumpWaitsForOutboxRoomAndNeverEvicts) {
  ASSERT_TRUE(transfers->start_transfer(transfer("a", 20, 1, TransportType::Internet)));
  // Leaves room for three: the Ble transfer takes its window of two and one place remains, too
  // little for the Internet window of the third transfer.
  port.room = 3;
  ASSERT_TRUE(transfers->start_transfer(transfer("b", 20, 1, TransportType::Ble)));
  EXPECT_EQ(port.room, 1u);
  // A transfer whose first window does not fit is refused, with nothing registered.
  auto refused = transfers->start_transfer(transfer("c", 20, 1, TransportType::Internet));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "media_transfer_limit");
  EXPECT_FALSE(transfers->outbound_media().contains("c"));
  EXPECT_EQ(port.persisted.size(), 2u);
  // Acks free window slots, but the pump only takes what the outbox has room for.
  const std::size_t before = port.sent.size();
  // Acknowledges the first transfer's messages directly instead of through `ack_next`, so the room
  // stays at one. Four window slots are free, yet the pump may send only one chunk.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(transfers->on_chunk_acked(port.sent[i].message.id));
  transfers->pump_media_chunks();
  EXPECT_EQ(port.sent.size(), before + 1);
  EXPECT_EQ(port.room, 0u);
  transfers->pump_media_chunks();
  EXPECT_EQ(port.sent.size(), before + 1);
  EXPECT_TRUE(port.events_of<MediaSendFailed>().empty());
}

TEST_F(OutboundFixture, GlobalBoundsOnTransfersAndBufferedBytes) {
  // At most two transfers and 100 buffered bytes. The third transfer would bring the bytes to only
  // 81, so its refusal comes from the count.
  limit({2, 100});
  ASSERT_TRUE(transfers->start_transfer(transfer("a", 40, 8, TransportType::Internet, "p1")));
  ASSERT_TRUE(transfers->start_transfer(transfer("b", 40, 8, TransportType::Internet, "p2")));
  auto third = transfers->start_transfer(transfer("c", 1, 8, TransportType::Internet, "p3"));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().display(), "Too many concurrent media transfers to p3; retry after an active transfer completes");

  limit({8, 100});
  // Sixty bytes at length 8 make eight chunks, exactly one Internet window, so all are sent at
  // once. Another 41 bytes would make 101, one over the limit.
  ASSERT_TRUE(transfers->start_transfer(transfer("d", 60, 8, TransportType::Internet)));
  EXPECT_FALSE(transfers->start_transfer(transfer("e", 41, 8, TransportType::Internet)));
  // Acknowledged chunks are let go, which makes room.
  acked_ = port.sent.size() - 8;
  while (ack_next()) {
  }
  EXPECT_EQ(transfers->buffered_bytes(), 0u);
  EXPECT_TRUE(transfers->start_transfer(transfer("e", 41, 8, TransportType::Internet)));
  // The same id twice is refused while it is live.
  auto again = transfers->start_transfer(transfer("e", 1, 8, TransportType::Internet));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "file_id e already has an active outbound transfer");
}

TEST_F(OutboundFixture, AbortRaisesOneFailureAndForgetsEverything) {
  // Each transfer fills an Internet window of eight: messages 0 to 7 belong to the first one and 8
  // to 15 to the data-layer one.
  ASSERT_TRUE(transfers->start_transfer(transfer("f1", 20, 1, TransportType::Internet)));
  auto data_layer = transfer("d1", 20, 1, TransportType::Internet);
  data_layer.data_purpose = core::DataPurpose{core::DataPurpose::Snapshot{"doc"}};
  ASSERT_TRUE(transfers->start_transfer(std::move(data_layer)));
  EXPECT_EQ(port.events_of<FileProgress>().size(), 1u);  // data-layer transfers raise no progress

  // Aborting by message finds the transfer through its chunk link. The second abort, by file id,
  // then meets nothing live and must not raise another failure.
  EXPECT_TRUE(transfers->abort_media_transfer_for_message(port.sent[0].message.id, kOutboxEviction));
  transfers->abort_media_transfer("f1", kOutboxEviction);
  EXPECT_EQ(port.failures(), (EventRows{{"f1", "bob", "outbox eviction"}}));
  // The rest of its window leaves the road; the caller settles the message it named.
  std::vector<core::MessageId> window;
  for (std::size_t i = 1; i < 8; ++i) window.push_back(port.sent[i].message.id);
  // Both lists are sorted because the order of retirement is not part of the rule.
  std::sort(window.begin(), window.end());
  std::vector<core::MessageId> retired = port.retired;
  std::sort(retired.begin(), retired.end());
  EXPECT_EQ(retired, window);
  for (const auto& [id, link] : transfers->media_chunk_links()) EXPECT_EQ(link.file_id, "d1");
  EXPECT_FALSE(transfers->media_transport_preference_for(port.sent[1].message.id));
  EXPECT_EQ(transfers->media_transport_preference_for(port.sent[8].message.id), TransportType::Internet);

  // The sink has to exist before the abort to catch its log line. A data-layer transfer ends with
  // that line instead of a failure event, so the count of failures stays at one.
  base::log::CaptureSink logs;
  transfers->abort_media_transfer("d1", kMaxRetriesExceeded);
  EXPECT_EQ(port.events_of<MediaSendFailed>().size(), 1u);
  EXPECT_EQ(logs.with_message("A data-layer transfer was aborted; the asking side will retry").size(), 1u);
  EXPECT_EQ(port.cleared, (std::vector<std::string>{"f1", "d1"}));
  EXPECT_FALSE(transfers->on_chunk_acked(port.sent[1].message.id));
  transfers->pump_media_chunks();
  // Still the two first windows: pumping after both aborts must send nothing.
  EXPECT_EQ(port.sent.size(), 16u);
}

// The outcome is raised, and so kept for the host, before the record the
// next start would report as interrupted goes: no moment leaves a returned
// id with neither, and none with both.
TEST_F(OutboundFixture, ATransfersOutcomeComesBeforeItsRecordGoes) {
  // Both chunks fit in the first window, so acknowledging them completes the transfer without a
  // pump.
  ASSERT_TRUE(transfers->start_transfer(transfer("sent", 2, 1, TransportType::Internet)));
  while (ack_next()) {
  }
  ASSERT_TRUE(transfers->start_transfer(transfer("failed", 2, 1, TransportType::Internet)));
  transfers->abort_media_transfer("failed", kMaxRetriesExceeded);
  std::vector<std::string> ends;
  // Progress events are left out, as only the order of persisting, outcome and clearing matters
  // here.
  for (const std::string& step : port.trail)
    if (!step.starts_with("event file_progress")) ends.push_back(step);
  EXPECT_EQ(ends, (std::vector<std::string>{"persist sent", "event media_sent", "clear sent", "persist failed",
                                            "event media_send_failed", "clear failed"}));
}

TEST_F(OutboundFixture, AChunkThatCannotBeSealedAbortsItsTransfer) {
  // Sealing happens while the first window is being sent, so the start returns the sealing error
  // itself and the transfer also raises a failure event.
  port.seal_error = protocol::ProtocolError::mls_not_initialized();
  auto r = transfers->start_transfer(transfer("f1", 20, 1, TransportType::Internet));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "MLS encryption not initialized");
  EXPECT_EQ(port.failures(), (EventRows{{"f1", "bob", "chunk encryption failed"}}));
  EXPECT_TRUE(port.sent.empty());

  port.seal_error.reset();
  auto n = transfer("f2", 20, 1, TransportType::Internet);
  core::MediaMetadata meta;
  // The thumbnail belongs to the sections of chunk zero, so one this long fails the first chunk
  // and with it the whole start.
  meta.thumbnail_base64 = std::string(262'145, 'A');
  n.media_metadata = meta;
  auto big = transfers->start_transfer(std::move(n));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), "serialization_failed");
  EXPECT_TRUE(transfers->outbound_media().empty());

  // A data-layer transfer never goes out plain.
  port.sealing = false;
  auto data_layer = transfer("d1", 20, 1, TransportType::Internet);
  data_layer.data_purpose = core::DataPurpose{core::DataPurpose::Attachment{"h"}};
  EXPECT_FALSE(transfers->start_transfer(std::move(data_layer)));
  EXPECT_TRUE(port.sent.empty());
}

TEST_F(OutboundFixture, AnAbortDuringTheBatchStopsIt) {
  // The port calls back into the manager in the middle of a send. The abort can only find its
  // transfer if the message was linked by then, and the batch has to notice that the transfer is
  // gone before taking the next chunk: one message goes out, not eight.
  port.on_send = [&](const core::Message& m) { transfers->abort_media_transfer_for_message(m.id, kOutboxEviction); };
  auto r = transfers->start_transfer(transfer("f1", 20, 1, TransportType::Internet));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Media transfer f1 could not be scheduled for reliable delivery");
  EXPECT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.events_of<MediaSendFailed>().size(), 1u);
}

TEST_F(OutboundFixture, AFailedBatchIsLoggedAndTheOthersAreServed) {
  // Each transfer sends two of its three chunks, so messages 0 and 1 are the first one's, 2 and 3
  // the second one's. One acknowledgement each opens one slot in both.
  ASSERT_TRUE(transfers->start_transfer(transfer("a", 3 * 4096, 4096, TransportType::Ble)));
  ASSERT_TRUE(transfers->start_transfer(transfer("b", 3 * 4096, 4096, TransportType::Ble)));
  ASSERT_TRUE(transfers->on_chunk_acked(port.sent[0].message.id));
  ASSERT_TRUE(transfers->on_chunk_acked(port.sent[2].message.id));
  port.send_error = protocol::ProtocolError::internal("refused");
  base::log::CaptureSink logs;
  transfers->pump_media_chunks();
  // Two lines show that the first transfer's failed send did not keep the pump from trying the
  // second.
  EXPECT_EQ(logs.with_message("Failed to pump media transfer chunks").size(), 2u);
  port.send_error.reset();
  transfers->pump_media_chunks();
  // The failed chunks stay counted in flight: nothing is retaken for them.
  EXPECT_EQ(port.sent.size(), 4u);
}

TEST_F(OutboundFixture, ARetryIsSealedAfreshUnderTheCurrentEpoch) {
  ASSERT_TRUE(transfers->start_transfer(transfer("f1", 3 * 4096, 4096, TransportType::Ble)));
  // The second message carries chunk 1, the index the fresh message must have too.
  const core::MessageId stale = port.sent[1].message.id;
  port.epoch = 2;
  auto fresh = transfers->reseal_for_retry(stale);
  ASSERT_TRUE(fresh);
  // The result has two layers: the outer one tells whether resealing failed, the inner one is
  // empty when there is nothing to reseal.
  ASSERT_TRUE(*fresh);
  EXPECT_NE((*fresh)->id, stale);
  EXPECT_EQ(MediaChunkEnvelope::decode(*(*fresh)->binary_content).value().epoch, 2u);
  EXPECT_EQ(FileChunk::decode_binary(opened(**fresh).chunk).value().chunk_index, 1u);
  // The link moves from the old id to the new one, so that the chunk is tied to a single message.
  EXPECT_FALSE(transfers->media_chunk_links().contains(stale));
  EXPECT_EQ(transfers->media_chunk_links().at((*fresh)->id), (MediaChunkLink{"f1", 1}));
  EXPECT_EQ(transfers->media_transport_preference_for((*fresh)->id), TransportType::Ble);
  // The fresh message's acknowledgement counts for the chunk.
  ASSERT_TRUE(transfers->on_chunk_acked((*fresh)->id));
  // Chunk 0 is still unacknowledged: chunks are recorded by index and may be acknowledged out of
  // order.
  EXPECT_EQ(transfers->outbound_media().at("f1").acked_chunks, (std::set<std::uint32_t>{1}));
  // Nothing to reseal for an acknowledged chunk or an unknown message.
  EXPECT_FALSE(*transfers->reseal_for_retry((*fresh)->id));
  EXPECT_FALSE(*transfers->reseal_for_retry(base::Uuid::new_v4(env)));
}

TEST_F(OutboundFixture, ExpiryCountsFromTheLastAcknowledgedChunk) {
  ASSERT_TRUE(transfers->start_transfer(transfer("f1", 3 * 4096, 4096, TransportType::Ble)));
  env.advance_ns(200 * kOutboundSecondNs);
  // Restarts the idle time at 200 seconds. At 500 seconds the transfer has been idle for exactly
  // 300, which is not yet stale; one nanosecond more is, so the limit itself is still allowed.
  ASSERT_TRUE(ack_next());
  env.advance_ns(300 * kOutboundSecondNs);
  EXPECT_TRUE(transfers->expire_stale(300 * kOutboundSecondNs).empty());
  env.advance_ns(1);
  EXPECT_EQ(transfers->expire_stale(300 * kOutboundSecondNs), std::vector<std::string>{"f1"});
  EXPECT_EQ(port.failures(), (EventRows{{"f1", "bob", "stalled"}}));
  EXPECT_TRUE(transfers->media_pumps().empty());
  EXPECT_EQ(port.cleared, std::vector<std::string>{"f1"});
}

TEST_F(OutboundFixture, CountsPerRecipient) {
  ASSERT_TRUE(transfers->start_transfer(transfer("a", 10, 4, TransportType::Internet, "bob")));
  auto data_layer = transfer("b", 10, 4, TransportType::Internet, "bob");
  data_layer.data_purpose = core::DataPurpose{core::DataPurpose::Snapshot{"doc"}};
  ASSERT_TRUE(transfers->start_transfer(std::move(data_layer)));
  ASSERT_TRUE(transfers->start_transfer(transfer("c", 10, 4, TransportType::Internet, "carol")));
  // Data-layer transfers count towards the recipient's total as well as in their own count.
  EXPECT_EQ(transfers->count_outbound_transfers_to("bob"), 2u);
  EXPECT_EQ(transfers->count_data_transfers_to("bob"), 1u);
  EXPECT_EQ(transfers->count_data_transfers_to("carol"), 0u);
}

}  // namespace
}  // namespace kestrane::file_transfer
