// A sealed receiver writes the keys its chunks consume in batches: closing
// writes what is left, and one killed mid-batch (its stores as they were,
// the keys of the chunks it took not written) gives the transfer up as any
// restarted receiver does and takes it again from its start, the sender's
// later frames opening.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "file_transfer/file_transfer_module.h"
#include "protocol_api/event/file_events.h"
#include "transfer_pair.h"

namespace kestrane::file_transfer {
namespace {

using protocol::TransportType;
using testing::TransferPair;
namespace event = protocol::event;

base::Bytes sealed_chunk_keys_bytes(std::size_t n) {
  base::Bytes out(n);
  std::uint32_t x = 0x2545f491u;
  for (auto& b : out) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  return out;
}

std::optional<base::Bytes> message_secrets_of(const kestrane::testing::MemoryMlsStorage& mls) {
  for (const auto& [address, value] : mls.records) {
    if (address.first == "message_secrets") return value;
  }
  return std::nullopt;
}

std::expected<std::string, protocol::ProtocolError> sealed_send(TransferPair& p, const base::Bytes& data,
                                                                FileSendOptions options = {}) {
  return p.a->files->send_file_transfer(p.b->id(), data, "photo.jpg", core::ContentType::Image,
                                        std::move(options));
}

TEST(SealedChunkKeys, ClosingWritesTheChunkKeysLeft) {
  TransferPair p(true, TransportType::Ble);
  ASSERT_TRUE(sealed_send(p, sealed_chunk_keys_bytes(20'000)));
  p.shuttle();  // two chunks opened, their keys not written yet
  ASSERT_EQ(p.b->f.log.of<event::FileReceived>().size(), 0u);
  const auto before = message_secrets_of(*p.b->stores->mls);
  ASSERT_TRUE(before);
  p.b->f.core->close_modules();
  const auto after = message_secrets_of(*p.b->stores->mls);
  ASSERT_TRUE(after);
  EXPECT_NE(*before, *after);
}

TEST(SealedChunkKeys, AReceiverKilledMidBatchTakesTheFileAgainFromItsStart) {
  TransferPair p(true, TransportType::Ble);
  const base::Bytes data = sealed_chunk_keys_bytes(20'000);
  auto id = sealed_send(p, data);
  ASSERT_TRUE(id);
  p.shuttle();
  ASSERT_EQ(p.b->files->get_file_progress(*id)->received_chunks, 2u);

  p.a->advance_ms(60'000);
  p.b->advance_ms(60'000);
  // Killed: its stores stay as they were, whatever closing would write.
  const auto mls_then = p.b->stores->mls->records;
  const auto state_then = p.b->stores->state->records;
  std::shared_ptr<testing::TransferStores> stores = p.b->stores;
  p.b.reset();
  stores->mls->records = mls_then;
  stores->state->records = state_then;
  p.b = std::make_unique<testing::TransferEnd>("bob", true, 13, false, stores);
  p.b->advance_ms(60'000);
  TransferPair::link(*p.b, TransportType::Ble);
  p.b->tm().on_accepted = [&p](const core::Message& m, protocol::TransportType) { p.to_a.push_back(m); };
  p.b->f.start();
  p.to_a.clear();
  p.to_b.clear();

  for (int i = 0; i < 40 && (p.a->f.log.of<event::MediaSendFailed>().empty() ||
                              p.b->f.log.of<event::FileReceiveFailed>().empty());
       ++i) {
    p.a->advance_ms(30'000);
    p.b->advance_ms(30'000);
    (void)p.a->f.core->process_tick();
    (void)p.b->f.core->process_tick();
    p.shuttle();
  }
  ASSERT_EQ(p.a->f.log.of<event::MediaSendFailed>().size(), 1u);
  ASSERT_EQ(p.b->f.log.of<event::FileReceiveFailed>().size(), 1u);
  // Given up at both ends, the file is sent again from its start.
  ASSERT_TRUE(sealed_send(p, data));
  p.run();
  const auto received = p.b->f.log.of<event::FileReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].file_data.joined(), data);
  EXPECT_EQ(p.a->f.log.of<event::MediaSent>().size(), 1u);
}

}  // namespace
}  // namespace kestrane::file_transfer
