#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

// A transaction opened right after an import takes the next lamport and the
// latest timestamp from the change the import placed last; a replica that
// reached the same version from a snapshot looks them up in its history.
// Both must make the same change.

namespace vorn {
namespace {

struct RemoteCommit {
  const char* text;
  std::int64_t timestamp;
};

TEST(EditAfterImport, TakesTheLamportAndTimestampALookupFinds) {
  struct Case {
    const char* what;
    std::vector<RemoteCommit> commits;  // each imported on its own
    std::optional<RemoteCommit> own_first;  // made by the importing replica before, unknown to the other
    // A third peer's change, imported before the others and unknown to them:
    // the last import's change then heads the version beside two more.
    std::optional<RemoteCommit> third = std::nullopt;
    // Detached editing allowed: the opening checks the peer's own history
    // as well, which the start right after an import otherwise skips.
    bool detached_editing = false;
  };
  const std::vector<Case> cases = {
      {"one change", {{"ab", 7}}, std::nullopt},
      {"a later change joins the stored one", {{"ab", 7}, {"c", 5}}, std::nullopt},
      {"a later change stored on its own", {{"ab", 5}, {"c", 9000}}, std::nullopt},
      {"beside a later change of its own", {{"ab", 7}}, RemoteCommit{"zz", 9}},
      {"beside an earlier change of its own", {{"ab", 7}}, RemoteCommit{"zz", 3}},
      {"beside a longer change of its own", {{"ab", 7}}, RemoteCommit{"zzzzz", 3}},
      {"beside a change of its own through imports", {{"ab", 2}, {"c", 4}, {"d", 1}}, RemoteCommit{"zzzzz", 3}},
      {"beside a third peer's later change", {{"ab", 7}, {"c", 4}}, RemoteCommit{"zz", 3},
       RemoteCommit{"qqqqqqqq", 11}},
      {"beside a third peer's earlier change", {{"ab", 7}}, RemoteCommit{"zzzzz", 9}, RemoteCommit{"q", 1}},
      {"beside a change of its own, detached editing allowed", {{"ab", 7}, {"c", 4}}, RemoteCommit{"zz", 9},
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kestrane::base::FakeEnv env;
    VornDoc remote(1, env);
    std::vector<kestrane::base::Bytes> updates;
    for (const RemoteCommit& rc : c.commits) {
      const VersionVector before = remote.oplog_vv();
      TextHandler t = remote.get_text("t");
      ASSERT_TRUE(t.insert_unicode(t.len_unicode(), rc.text));
      CommitOptions at;
      at.timestamp = rc.timestamp;
      remote.commit(at);
      auto update = remote.export_updates(before);
      ASSERT_TRUE(update);
      updates.push_back(std::move(*update));
    }
    std::optional<kestrane::base::Bytes> third_update;
    if (c.third) {
      VornDoc third(3, env);
      ASSERT_TRUE(third.get_text("t").insert_unicode(0, c.third->text));
      CommitOptions at;
      at.timestamp = c.third->timestamp;
      third.commit(at);
      auto update = third.export_updates(VersionVector{});
      ASSERT_TRUE(update);
      third_update = std::move(*update);
    }
    // The twin takes the same steps and gives the snapshot: an export from
    // the replica under test would open its transaction afresh.
    VornDoc placed(2, env), twin(2, env);
    for (VornDoc* doc : {&placed, &twin}) {
      doc->config().detached_editing->store(c.detached_editing);
      if (c.own_first) {
        ASSERT_TRUE(doc->get_text("t").insert_unicode(0, c.own_first->text));
        CommitOptions at;
        at.timestamp = c.own_first->timestamp;
        doc->commit(at);
      }
      if (third_update) {
        ASSERT_TRUE(doc->import(*third_update));
      }
      for (const auto& update : updates) ASSERT_TRUE(doc->import(update));
    }
    if (c.own_first) {
      ASSERT_EQ(placed.oplog_frontiers().size(), c.third ? 3u : 2u);
    }
    auto snapshot = twin.export_snapshot();
    ASSERT_TRUE(snapshot);
    VornDoc looked_up(2, env);
    looked_up.config().detached_editing->store(c.detached_editing);
    ASSERT_TRUE(looked_up.import(*snapshot));

    const VersionVector at_import = placed.oplog_vv();
    std::vector<kestrane::base::Bytes> made;
    for (VornDoc* doc : {&placed, &looked_up}) {
      TextHandler t = doc->get_text("t");
      ASSERT_TRUE(t.insert_unicode(0, "x"));
      // Asked for a time before all others: the change takes the latest.
      CommitOptions early;
      early.timestamp = -100;
      doc->commit(early);
      auto update = doc->export_updates(at_import);
      ASSERT_TRUE(update);
      made.push_back(std::move(*update));
    }
    EXPECT_EQ(made[0], made[1]);
  }
}

// The empty transaction an import finds open is opened again afterwards
// as a new one: the options an empty commit handed it do not reach the
// change made after the import.
TEST(EditAfterImport, DropsTheOptionsTheOpenTransactionCarried) {
  kestrane::base::FakeEnv env;
  VornDoc remote(1, env);
  ASSERT_TRUE(remote.get_text("t").insert_unicode(0, "ab"));
  CommitOptions at;
  at.timestamp = 7;
  remote.commit(at);
  auto update = remote.export_updates(VersionVector{});
  ASSERT_TRUE(update);

  VornDoc doc(2, env);
  // The first edit turns the automatic transaction on.
  ASSERT_TRUE(doc.get_text("t").insert_unicode(0, "z"));
  doc.commit();
  CommitOptions carried;
  carried.timestamp = 5000;
  carried.origin = InternalString("carried");
  carried.commit_msg = std::make_shared<const std::string>("carried");
  doc.commit(carried);
  ASSERT_TRUE(doc.import(*update));
  ASSERT_TRUE(doc.get_text("t").insert_unicode(0, "x"));
  doc.commit();
  auto log = doc.oplog().lock();
  auto ref = log->change_store().get_parsed_block(ID{2, 1});
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->change().timestamp, 7);
  EXPECT_EQ(ref->change().commit_msg, nullptr);
}

}  // namespace
}  // namespace vorn
