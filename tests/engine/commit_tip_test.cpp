// A commit opens the next transaction where the history ends: its counter,
// lamport and timestamp floor are those the history gives, also after a
// change that joined the stored change before it.

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

namespace vorn {
namespace {

struct CommitTipStep {
  const char* name;
  std::optional<std::int64_t> timestamp;
  const char* msg;
  std::int64_t stored;  // timestamp of the stored change holding the last op
};

TEST(CommitTip, NextTransactionStartsWhereTheHistoryEnds) {
  kestrane::base::FakeEnv env;
  VornDoc doc(7, env);
  TextHandler text = doc.get_text("text");
  // Timestamps within the merge interval (1,000 s) and the same message join
  // the change before; a commit without a timestamp takes the floor.
  const CommitTipStep steps[] = {
      {"first change", 100, nullptr, 100},
      {"joins the first", 101, nullptr, 100},
      {"floor of the joined change", std::nullopt, "m", 100},
      {"too far to join", 5000, "m", 5000},
      {"raised to the floor, joins", 50, "m", 5000},
      {"floor of the last change", std::nullopt, "n", 5000},
  };
  for (const CommitTipStep& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(text.insert_unicode(0, "ab"));
    CommitOptions o;
    o.timestamp = s.timestamp;
    if (s.msg) o.commit_msg = std::make_shared<const std::string>(s.msg);
    doc.commit(std::move(o));
    auto r = doc.run_in_txn([&](Transaction& txn) -> std::expected<void, VornError> {
      auto log = doc.oplog().lock();
      auto st = doc.state().lock();
      EXPECT_TRUE(txn.is_empty());
      EXPECT_FALSE(txn.is_finished());
      EXPECT_EQ(txn.next_counter(), log->vv().get(7));
      EXPECT_EQ(std::optional<Lamport>(txn.next_lamport()), log->dag().frontiers_to_next_lamport(st->frontiers()));
      auto last = st->frontiers().as_single();
      EXPECT_TRUE(last);
      if (!last) return {};
      auto ref = log->change_store().get_parsed_block(*last);
      EXPECT_TRUE(ref);
      if (ref) {
        EXPECT_EQ(ref->change().timestamp, s.stored);
      }
      EXPECT_EQ(log->max_timestamp_of_frontiers(st->frontiers()), s.stored);
      return {};
    });
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(text.to_string(), "abababababab");
}

}  // namespace
}  // namespace vorn
