// Attachment questions over a one-to-one session, at the module over a real
// core's context: a peer's request reaches the application within its
// budget, a refusal ends only a question put to its sender, and the
// questions this device puts keep their window, their bound and their
// time-out.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/fake_env.h"
#include "base/log.h"
#include "core/data_purpose.h"
#include "data_sync/data_sync_module.h"
#include "data_sync_maker.h"
#include "protocol/protocol_fakes.h"
#include "protocol_api/event/data_events.h"
#include "testing/memory_stores.h"

namespace kestrane::data_sync {
namespace {

protocol::ProtocolConfig attachments_config() {
  protocol::ProtocolConfig c = protocol::testing::valid_config();
  c.data.enabled = true;
  return c;
}

std::string attachment_test_hash(int i) {
  std::string h = std::to_string(i);
  return std::string(64 - h.size(), 'a') + h;
}

class AttachmentsTest : public ::testing::Test {
 protected:
  AttachmentsTest() {
    protocol::RecordKey key{};
    fixture_.core->owners().installation.set_protocol_state_store(std::make_shared<kestrane::testing::MemoryProtocolStateStore>(), key);
    // Bob announced data versions 1 to 7: he carries attachments.
    module_->data_versions().note("bob", base::Bytes{1, 2, 3, 4, 5, 6, 7});
  }
  protocol::ModuleContext& ctx() { return fixture_.core->owners().context; }
  void frame(const SyncBody& body) { module_->handle_sync_frame("bob", "bob", write_sync_frame(body)); }
  std::size_t logged(std::string_view message) const { return logs_.with_message(message).size(); }
  std::size_t sent() const { return logged("Sync frame skipped: no session"); }

  base::log::CaptureSink logs_;
  std::shared_ptr<DataSyncModule> module_;
  protocol::testing::CoreFixture fixture_{attachments_config(), testing::with_data_sync(module_)};
};

TEST_F(AttachmentsTest, APeersRequestsReachTheApplicationWithinTheirBudget) {
  frame(NeedBlobBody{"ABC", std::nullopt});
  EXPECT_EQ(logged("Blob request names something that is not a hash"), 1u);
  frame(NeedBlobBody{attachment_test_hash(0), std::nullopt});
  auto requested = fixture_.log.of<protocol::event::DataAttachmentRequested>();
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].space_id, "bob");
  EXPECT_EQ(requested[0].peer_id, "bob");
  EXPECT_EQ(requested[0].hash, attachment_test_hash(0));
  frame(NeedBlobBody{attachment_test_hash(0), std::nullopt});
  EXPECT_EQ(logged("Blob request repeated inside its window; ignoring"), 1u);
  for (int i = 1; i < 33; ++i) frame(NeedBlobBody{attachment_test_hash(i), std::nullopt});
  EXPECT_EQ(logged("Peer is over its blob-request budget; ignoring"), 1u);
  EXPECT_EQ(fixture_.log.of<protocol::event::DataAttachmentRequested>().size(), 32u);
  // Thirty seconds on, the window has passed and the budget is back.
  fixture_.env->advance_ms(30'000);
  frame(NeedBlobBody{attachment_test_hash(0), std::nullopt});
  EXPECT_EQ(fixture_.log.of<protocol::event::DataAttachmentRequested>().size(), 33u);

  // A peer that never announced carriage is not answered.
  module_->data_versions().note("bob", base::Bytes{1, 2});
  frame(NeedBlobBody{attachment_test_hash(40), std::nullopt});
  EXPECT_EQ(logged("A blob request came from a peer that never advertised carriage; ignoring"), 1u);
}

TEST_F(AttachmentsTest, FetchesKeepTheirWindowBoundAndTimeOut) {
  struct Case {
    const char* name;
    std::string hash;
    const char* error;
  };
  const Case refused[] = {
      {"short", std::string(63, 'a'), "invalid attachment: hash must be exactly 64 characters"},
      {"upper case", std::string(64, 'A'), "invalid attachment: hash must be lowercase hex"},
  };
  for (const auto& c : refused) {
    auto r = module_->fetch_attachment("bob", c.hash);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
  auto stranger = module_->fetch_attachment("carol", attachment_test_hash(0));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().display(), "peer carol did not advertise attachment carriage");

  ASSERT_TRUE(module_->fetch_attachment("bob", attachment_test_hash(0)));
  ASSERT_TRUE(module_->fetch_attachment("bob", attachment_test_hash(0)));
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(logged("Blob fetch repeated inside its window; already asked"), 1u);
  fixture_.env->advance_ms(30'000);
  ASSERT_TRUE(module_->fetch_attachment("bob", attachment_test_hash(0)));
  EXPECT_EQ(sent(), 2u);
  EXPECT_TRUE(fixture_.log.of<protocol::event::DataAttachmentUnavailable>().empty());

  // A 65th question lets one go as evicted.
  for (int i = 1; i < 65; ++i) ASSERT_TRUE(module_->fetch_attachment("bob", attachment_test_hash(i)));
  auto unavailable = fixture_.log.of<protocol::event::DataAttachmentUnavailable>();
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].reason, "evicted");
  EXPECT_EQ(module_->blob_fetches().size(), 64u);

  // Unanswered for 900 s, the rest end at the tick.
  fixture_.env->advance_ms(900'000);
  ASSERT_TRUE(module_->tick());
  EXPECT_EQ(fixture_.log.of<protocol::event::DataAttachmentUnavailable>().size(), 65u);
  EXPECT_EQ(fixture_.log.of<protocol::event::DataAttachmentUnavailable>().back().reason, "timeout");
  EXPECT_EQ(module_->blob_fetches().size(), 0u);
}

TEST_F(AttachmentsTest, ARefusalEndsOnlyAQuestionPutToItsSender) {
  frame(BlobGoneBody{attachment_test_hash(1)});
  EXPECT_EQ(logged("A blob refusal answers no question we put to this peer"), 1u);
  ASSERT_TRUE(module_->fetch_attachment("bob", attachment_test_hash(1)));
  // The same refusal from someone else's session answers nothing here.
  module_->handle_sync_frame("bob", "carol", write_sync_frame(BlobGoneBody{attachment_test_hash(1)}));
  EXPECT_EQ(logged("A blob refusal answers no question we put to this peer"), 2u);
  frame(BlobGoneBody{attachment_test_hash(1)});
  auto unavailable = fixture_.log.of<protocol::event::DataAttachmentUnavailable>();
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].peer_id, "bob");
  EXPECT_EQ(unavailable[0].reason, "declined");
  EXPECT_EQ(module_->blob_fetches().size(), 0u);

  // Declining: only the one-to-one space's own peer, who carries attachments.
  auto other = module_->decline_attachment("bob", "carol", attachment_test_hash(2));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "space bob is not the 1:1 space with carol");
  ASSERT_TRUE(module_->decline_attachment("bob", "bob", attachment_test_hash(2)));
  EXPECT_EQ(sent(), 2u);  // the fetch and the refusal

  // Unblocking a peer ends what was under way with it.
  ASSERT_TRUE(module_->fetch_attachment("bob", attachment_test_hash(3)));
  ctx().capabilities().attest_data_versions("bob", base::Bytes{2, 6});
  ASSERT_TRUE(ctx().capabilities().attested_capabilities().data_v2("bob"));
  module_->peer_edge(protocol::PeerEdge::Unblocked, "bob");
  EXPECT_EQ(fixture_.log.of<protocol::event::DataAttachmentUnavailable>().back().reason, "peer_gone");
  EXPECT_FALSE(module_->data_versions().announces("bob", 1));
  // What a group vouched goes too: the peer's next announcement speaks for it.
  EXPECT_FALSE(ctx().capabilities().attested_capabilities().data_v2("bob"));
  EXPECT_FALSE(ctx().capabilities().attested_capabilities().data_v6("bob"));
}

// The data layer's end of a carried transfer: what it admits at a first
// chunk, and what a completed or failed one becomes.
TEST_F(AttachmentsTest, CarriedTransfersEndInTheDataLayer) {
  using A = protocol::CarriedAdmission;
  const base::Bytes bytes = {1, 2, 3};
  const std::string hash = attachment_hash(bytes);
  const core::DataPurpose asked{core::DataPurpose::Attachment{hash}};
  const core::DataPurpose unasked{core::DataPurpose::Attachment{attachment_test_hash(7)}};
  const core::DataPurpose snapshot{core::DataPurpose::Snapshot{"d"}};
  EXPECT_EQ(module_->admit_carried_transfer("bob", asked, 3), A::NoFetch);
  ASSERT_TRUE(module_->fetch_attachment("bob", hash));
  EXPECT_EQ(module_->admit_carried_transfer("bob", asked, 3), A::Admitted);
  EXPECT_EQ(module_->admit_carried_transfer("carol", asked, 3), A::NoFetch);
  EXPECT_EQ(module_->admit_carried_transfer("bob", unasked, 3), A::NoFetch);
  EXPECT_EQ(module_->admit_carried_transfer("bob", snapshot, kRecordCeiling), A::Admitted);
  EXPECT_EQ(module_->admit_carried_transfer("bob", snapshot, kRecordCeiling + 1), A::OverCeiling);
  ASSERT_TRUE(module_->set_interest("bob", {"notes*"}));
  EXPECT_EQ(module_->admit_carried_transfer("bob", snapshot, 10), A::OutsideInterest);
  DataSyncModule off(false, fixture_.env, DataSyncViews::from(ctx()));
  EXPECT_EQ(off.admit_carried_transfer("bob", snapshot, 10), A::LayerOff);

  // Bytes of the asked hash end the fetch with them; a second copy finds no fetch.
  module_->receive_carried_transfer("bob", asked, bytes);
  auto received = fixture_.log.of<protocol::event::DataAttachmentReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, "AQID");
  EXPECT_EQ(received[0].peer_id, "bob");
  module_->receive_carried_transfer("bob", asked, bytes);
  EXPECT_EQ(fixture_.log.of<protocol::event::DataAttachmentReceived>().size(), 1u);
  EXPECT_EQ(logged("Attachment bytes arrived for a fetch this device never made; dropping"), 1u);

  // Wrong bytes and failed transfers end the fetch with their reason.
  ASSERT_TRUE(module_->fetch_attachment("bob", attachment_test_hash(8)));
  module_->receive_carried_transfer("bob", core::DataPurpose{core::DataPurpose::Attachment{attachment_test_hash(8)}},
                                    bytes);
  ASSERT_TRUE(module_->fetch_attachment("bob", attachment_test_hash(9)));
  module_->on_data_transfer_failed("bob", core::DataPurpose{core::DataPurpose::Attachment{attachment_test_hash(9)}},
                                   "stale_timeout");
  module_->on_data_transfer_failed("bob", snapshot, "stale_timeout");
  auto unavailable = fixture_.log.of<protocol::event::DataAttachmentUnavailable>();
  ASSERT_EQ(unavailable.size(), 2u);
  EXPECT_EQ(unavailable[0].reason, "hash_mismatch");
  EXPECT_EQ(unavailable[1].reason, "stale_timeout");
  EXPECT_EQ(logged("A carried snapshot did not arrive"), 1u);
  EXPECT_TRUE(module_->blob_fetches().size() == 0u);
}

}  // namespace
}  // namespace kestrane::data_sync
