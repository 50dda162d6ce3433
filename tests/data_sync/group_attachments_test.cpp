// Attachment bytes inside a group space: whom a fetch may ask, chunk frames
// joined into the bytes asked for (in any order, each checked), and the
// chunks a provider sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "group_space_fixture.h"
#include "protocol_api/event/data_events.h"

namespace kestrane::data_sync {
namespace {

using protocol::event::DataAttachmentReceived;
using protocol::event::DataAttachmentRequested;
using protocol::event::DataAttachmentUnavailable;
using testing::kGroupSpaceSyncGroup;

// Drives attachment transfer in a group space from both ends. Local calls on module_ (fetch,
// provide, decline) leave their frames in groups_->frames, while from() plays a member by encoding
// a sync body and handing it to group_data_frame. Outcomes are read back from the recorded frames,
// the events in fixture_.log and the captured log messages. Frames and events pile up through a
// test, so the later counts include whatever earlier steps produced.
class GroupAttachmentsTest : public testing::GroupSpaceSyncTest {
 protected:
  // Both default members announce every data version, so a test that wants a refusal has to narrow
  // this first.
  GroupAttachmentsTest() { sessions_->capable = {"bob", "carol"}; }
  void from(const std::string& member, const SyncBody& body) {
    module_->group_data_frame(kGroupSpaceSyncGroup, member, write_sync_frame(body));
  }
  // Takes plain text and does the base64 itself; a test that needs an undecodable blob has to
  // build the ChunkBody directly.
  static ChunkBody piece(const std::string& hash, std::uint32_t i, std::uint32_t n, std::string_view text) {
    return ChunkBody{hash, i, n, base::base64_encode(base::as_bytes(text))};
  }
  // The bodies of the recorded replication frames, from the first one on.
  std::vector<SyncBody> sent_bodies(std::size_t first = 0) const {
    std::vector<SyncBody> out;
    for (std::size_t i = first; i < groups_->frames.size(); ++i) {
      const std::string& c = groups_->frames[i].content;
      // The recorded content has a prefix ahead of its JSON body, so parsing starts at the first
      // brace. Content with no brace makes substr throw, and the test fails there.
      out.push_back(read_sync_body(std::string_view(c).substr(c.find('{'))).value());
    }
    return out;
  }
  // Must stay declared before hash_, which is computed from it, since members are initialised in
  // declaration order. Nine bytes split evenly into the pieces abc, def and ghi.
  const base::Bytes bytes_ = base::to_bytes(std::string_view("abcdefghi"));
  const std::string hash_ = attachment_hash(bytes_);
};

TEST_F(GroupAttachmentsTest, AFetchAsksOneMemberThatCanHearTheQuestion) {
  struct Refusal {
    std::string space, member, text;
  };
  const std::string local = ctx().peer_facts().local_user_id();
  groups_->roster = {local, "bob", "carol", "dave", "erin"};
  // Erin is in the roster but not here, which gives her the "nothing is known" refusal. Dave is in
  // both sets, so he announces data versions except 6 and is refused for attachments alone.
  sessions_->capable = {"bob", "carol", "dave"};
  sessions_->no_attachments = {"dave"};
  module_->data_versions().note("dave", base::Bytes{1, 2});
  const Refusal refused[] = {
      {"bob", "bob", "space bob is not a group; use data_fetch_attachment"},
      {kGroupSpaceSyncGroup, "zed", "zed is not a member of " + std::string(kGroupSpaceSyncGroup)},
      {kGroupSpaceSyncGroup, local, "a group fetch names another member to ask, and a device is not a peer of itself"},
      {kGroupSpaceSyncGroup, "erin", "nothing is known about whether member erin receives replication frames"},
      {kGroupSpaceSyncGroup, "dave", "member dave does not carry attachment bytes inside a group"},
  };
  for (const auto& r : refused) {
    auto fetched = module_->fetch_attachment_from(r.space, r.member, hash_);
    ASSERT_FALSE(fetched) << r.member;
    EXPECT_NE(fetched.error().display().find(r.text), std::string::npos) << fetched.error().display();
  }
  auto whole = module_->fetch_attachment(kGroupSpaceSyncGroup, hash_);
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().display().find("ask a member with data_fetch_attachment_from"), std::string::npos);
  // None of the six refusals above, five from the table and one without a member, may have put a
  // frame on the wire.
  EXPECT_TRUE(groups_->frames.empty());

  // Bob is asked; asking Carol for the same bytes ends Bob's question.
  ASSERT_TRUE(module_->fetch_attachment_from(kGroupSpaceSyncGroup, "bob", hash_));
  ASSERT_EQ(groups_->frames.size(), 1u);
  EXPECT_EQ(groups_->frames[0].member, std::optional<std::string>("bob"));
  // The member appears twice: as the frame's addressee and inside the body, where the receiving
  // side compares it with its own id.
  EXPECT_EQ(std::get<NeedBlobBody>(sent_bodies()[0]), (NeedBlobBody{hash_, "bob"}));
  // The repeat still reports success; only the second frame is held back.
  ASSERT_TRUE(module_->fetch_attachment_from(kGroupSpaceSyncGroup, "bob", hash_));
  EXPECT_EQ(groups_->frames.size(), 1u) << "asked again inside its window";
  ASSERT_TRUE(module_->fetch_attachment_from(kGroupSpaceSyncGroup, "carol", hash_));
  const auto ended = fixture_.log.of<DataAttachmentUnavailable>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].peer_id, "bob");
  EXPECT_EQ(ended[0].reason, "evicted");
  EXPECT_EQ(groups_->frames.back().member, std::optional<std::string>("carol"));
}

TEST_F(GroupAttachmentsTest, ChunksJoinInAnyOrderFromTheAskedMemberOnly) {
  ASSERT_TRUE(module_->fetch_attachment_from(kGroupSpaceSyncGroup, "bob", hash_));
  // Refused before the fetch is looked at, or not from whom it was asked.
  from("bob", piece(hash_, 0, 0, "x"));
  from("bob", piece(hash_, 33, 33, "x"));
  from("bob", piece(hash_, 3, 3, "x"));
  from("carol", piece(hash_, 0, 3, "abc"));
  from("bob", ChunkBody{hash_, 0, 3, "not base64!"});
  // Piece indexes run from 0 to n - 1, so 0 of 0, 33 of 33 and 3 of 3 each name a piece that
  // cannot exist.
  EXPECT_EQ(logged("A blob chunk declares a shape this layer does not carry"), 3u);
  EXPECT_EQ(logged("Discarding a blob chunk from a member this fetch was not put to"), 1u);
  EXPECT_EQ(logged("Undecodable blob chunk"), 1u);

  // The fetch is still open after all five refusals, and the last piece may arrive first.
  from("bob", piece(hash_, 2, 3, "ghi"));
  // Accepted for now, because only the joined bytes are checked against the hash. Were it kept,
  // the join would be xxxdefghi and the fetch would fail.
  from("bob", piece(hash_, 0, 3, "xxx"));
  from("bob", piece(hash_, 0, 3, "abc"));  // replaces the first piece 0
  from("bob", piece(hash_, 1, 4, "def"));  // contradicts the count
  EXPECT_EQ(logged("A blob chunk contradicts the count its siblings declared"), 1u);
  // Pieces 0 and 2 of 3 are held; the refused 1 of 4 must not have filled the gap.
  EXPECT_TRUE(fixture_.log.of<DataAttachmentReceived>().empty());
  from("bob", piece(hash_, 1, 3, "def"));
  const auto received = fixture_.log.of<DataAttachmentReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].space_id, kGroupSpaceSyncGroup);
  EXPECT_EQ(received[0].peer_id, "bob");
  EXPECT_EQ(base::base64_decode(received[0].data).value(), bytes_);
  // Delivery closed the fetch, so even a correct piece now finds nothing waiting for it.
  from("bob", piece(hash_, 1, 3, "def"));
  EXPECT_EQ(logged("Discarding a blob chunk nothing asked for"), 1u);
}

TEST_F(GroupAttachmentsTest, JoinedBytesThatDoNotMatchEndTheFetch) {
  ASSERT_TRUE(module_->fetch_attachment_from(kGroupSpaceSyncGroup, "bob", hash_));
  // A single piece 0 of 1 completes the join at once, and its last byte differs from bytes_.
  from("bob", piece(hash_, 0, 1, "abcdefghX"));
  EXPECT_TRUE(fixture_.log.of<DataAttachmentReceived>().empty());
  const auto ended = fixture_.log.of<DataAttachmentUnavailable>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].peer_id, "bob");
  EXPECT_EQ(ended[0].reason, "hash_mismatch");
  EXPECT_EQ(logged("Assembled blob does not hash to what was asked for"), 1u);
}

TEST_F(GroupAttachmentsTest, ARequestMustNameThisDevice) {
  from("bob", NeedBlobBody{hash_, std::nullopt});
  from("bob", NeedBlobBody{hash_, "carol"});
  EXPECT_EQ(logged("A blob request inside a group names no member; ignoring"), 1u);
  EXPECT_EQ(logged("A blob request names another member; not ours to answer"), 1u);
  EXPECT_TRUE(fixture_.log.of<DataAttachmentRequested>().empty());
  // Same hash and sender as before; only the named member changes, and that alone raises the
  // event.
  from("bob", NeedBlobBody{hash_, ctx().peer_facts().local_user_id()});
  const auto asked = fixture_.log.of<DataAttachmentRequested>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].peer_id, "bob");
  EXPECT_EQ(asked[0].space_id, kGroupSpaceSyncGroup);
}

TEST_F(GroupAttachmentsTest, ProvidedBytesGoToTheMemberInPiecesOf32KiB) {
  // Exactly at the ceiling: 1048576 bytes make 32 pieces of 32768, so the last piece is full as
  // well.
  const base::Bytes mib(kGroupAttachmentCeiling, 7);
  const std::string mib_hash = attachment_hash(mib);
  ASSERT_TRUE(module_->provide_attachment(kGroupSpaceSyncGroup, "carol", mib_hash, mib));
  const auto bodies = sent_bodies();
  // Has to be an ASSERT, as the loop below indexes 32 entries and would run past a shorter vector.
  ASSERT_EQ(bodies.size(), 32u);
  for (std::uint32_t i = 0; i < 32; ++i) {
    const auto& c = std::get<ChunkBody>(bodies[i]);
    EXPECT_EQ(c.i, i);
    EXPECT_EQ(c.n, 32u);
    EXPECT_EQ(base::base64_decode(c.blob).value().size(), kGroupChunkBytes);
  }
  for (const auto& f : groups_->frames) EXPECT_EQ(f.member, std::optional<std::string>("carol"));

  // One byte past the ceiling is refused whole rather than cut to fit.
  const base::Bytes over(kGroupAttachmentCeiling + 1, 7);
  auto refused = module_->provide_attachment(kGroupSpaceSyncGroup, "carol", attachment_hash(over), over);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("at most 1048576 bytes, and these are 1048577"), std::string::npos);
  auto stranger = module_->provide_attachment(kGroupSpaceSyncGroup, "zed", hash_,
                                              bytes_);
  ASSERT_FALSE(stranger);
  EXPECT_NE(stranger.error().display().find("zed is not a member of"), std::string::npos);
  EXPECT_FALSE(module_->decline_attachment(kGroupSpaceSyncGroup, "zed", hash_));
  // Still the 32 frames of the first transfer: the oversized provide and both calls for zed sent
  // nothing.
  EXPECT_EQ(groups_->frames.size(), 32u);

  ASSERT_TRUE(module_->provide_attachment(kGroupSpaceSyncGroup, "bob", hash_,
                                          bytes_));
  ASSERT_TRUE(module_->decline_attachment(kGroupSpaceSyncGroup, "bob", hash_));
  // Skips those 32 frames, leaving one chunk for the nine bytes and then the decline.
  const auto last = sent_bodies(32);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(std::get<ChunkBody>(last[0]).n, 1u);
  EXPECT_EQ(std::get<BlobGoneBody>(last[1]).hash, hash_);
}

}  // namespace
}  // namespace kestrane::data_sync
