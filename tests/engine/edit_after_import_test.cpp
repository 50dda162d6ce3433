#include <gtest/gtest.h>

#include <cstdint>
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
  };
  const std::vector<Case> cases = {
      {"one change", {{"ab", 7}}},
      {"a later change joins the stored one", {{"ab", 7}, {"c", 5}}},
      {"a later change stored on its own", {{"ab", 5}, {"c", 9000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kestrane::base::FakeEnv env;
    VornDoc remote(1, env), placed(2, env);
    for (const RemoteCommit& rc : c.commits) {
      const VersionVector before = remote.oplog_vv();
      TextHandler t = remote.get_text("t");
      ASSERT_TRUE(t.insert_unicode(t.len_unicode(), rc.text));
      CommitOptions at;
      at.timestamp = rc.timestamp;
      remote.commit(at);
      auto update = remote.export_updates(before);
      ASSERT_TRUE(update);
      ASSERT_TRUE(placed.import(*update));
    }
    auto snapshot = placed.export_snapshot();
    ASSERT_TRUE(snapshot);
    VornDoc looked_up(2, env);
    ASSERT_TRUE(looked_up.import(*snapshot));

    const VersionVector at_import = placed.oplog_vv();
    std::vector<kestrane::base::Bytes> made;
    for (VornDoc* doc : {&placed, &looked_up}) {
      TextHandler t = doc->get_text("t");
      ASSERT_TRUE(t.insert_unicode(0, "x"));
      doc->commit();
      auto update = doc->export_updates(at_import);
      ASSERT_TRUE(update);
      made.push_back(std::move(*update));
    }
    EXPECT_EQ(made[0], made[1]);
  }
}

}  // namespace
}  // namespace vorn
