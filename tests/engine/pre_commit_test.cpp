// A commit offers the change it is about to make to the document's
// pre-commit subscribers, which may still set its message and timestamp.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_env.h"
#include "engine/doc/pre_commit_subscribers.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

namespace vorn {
namespace {

struct PreCommit : ::testing::Test {
  kestrane::base::FakeEnv env;

  // Reads the change back from the log's store, by value so that it outlives the lock taken here.
  // Gives nullopt when the store has no block for the id.
  static std::optional<Change> stored_change(VornDoc& doc, ID id) {
    auto log = doc.oplog().lock();
    auto ref = log->change_store().get_parsed_block(id);
    if (!ref) return std::nullopt;
    return ref->change();
  }
};

// The first commit uses counters 0 to 9, so the offered change must start at 10, depend on 9 and
// have length 5.
TEST_F(PreCommit, OfferDescribesTheChangeAboutToBeMade) {
  VornDoc doc(7, env);
  TextHandler text = doc.get_text("text");
  ASSERT_TRUE(text.insert_unicode(0, "abcdefghij"));
  doc.commit();
  std::vector<PreCommitOffer> offers;
  std::string seen_text;
  doc.pre_commit_subscribers().subscribe([&](const PreCommitOffer& o) {
    // The offers are copied out so that they can be checked once the commit is over.
    offers.push_back(o);
    // The subscriber reads the document, edits included.
    seen_text = text.to_string();
    return true;
  });
  // Counters 10 to 14, in two ops.
  ASSERT_TRUE(text.insert_unicode(0, "ab"));
  // Position 12 is the end of the text, the ten characters plus the "ab" just put in front.
  ASSERT_TRUE(text.insert_unicode(12, "cde"));
  CommitOptions options = CommitOptions{}.with_origin("an editor with a long name").with_message("m");
  options.timestamp = 5000;
  doc.commit(std::move(options));

  ASSERT_EQ(offers.size(), 1u);
  const ChangeSummary& c = offers[0].change;
  EXPECT_EQ(c.id, (ID{7, 10}));
  EXPECT_EQ(c.lamport, 10u);
  EXPECT_EQ(c.len, 5);
  EXPECT_EQ(c.timestamp, 5000);
  EXPECT_EQ(c.deps, Frontiers(ID{7, 9}));
  ASSERT_TRUE(c.commit_msg);
  EXPECT_EQ(*c.commit_msg, "m");
  EXPECT_EQ(offers[0].origin, "an editor with a long name");
  ASSERT_TRUE(offers[0].overrides);
  EXPECT_EQ(seen_text, "ababcdefghijcde");
  EXPECT_EQ(doc.state_frontiers(), Frontiers(ID{7, 14}));
  auto stored = stored_change(doc, ID{7, 10});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->commit_msg, c.commit_msg);

  // An empty commit offers nothing.
  doc.commit();
  EXPECT_EQ(offers.size(), 1u);
}

// A null set_msg or an empty set_timestamp means the subscriber leaves that field alone; a null
// stored_msg means the stored change must have no message.
struct OverrideCase {
  const char* name;
  bool two_ops;  // one op after the peer's last is stored by the typing path
  const char* set_msg;
  std::optional<std::int64_t> set_timestamp;
  const char* stored_msg;
  std::int64_t stored_timestamp;
};

// The stored timestamp shows the order of the steps: the asked 50 is raised to the floor of 100
// before the offer, and an override comes after that. So a subscriber's 7 is stored as 7 and not
// raised again.
TEST_F(PreCommit, SubscribersSetTheMessageAndTheTimestamp) {
  // The first change, at 100 with its own message, is the floor; the
  // commit asks for 50.
  const OverrideCase cases[] = {
      {"nothing set, one op", false, nullptr, std::nullopt, nullptr, 100},
      {"nothing set, two ops", true, nullptr, std::nullopt, nullptr, 100},
      {"message, one op", false, "note", std::nullopt, "note", 100},
      {"message, two ops", true, "note", std::nullopt, "note", 100},
      {"timestamp below the floor taken as it is, one op", false, nullptr, 7, nullptr, 7},
      {"timestamp below the floor taken as it is, two ops", true, nullptr, 7, nullptr, 7},
      {"both", true, "note", 250, "note", 250},
  };
  for (const OverrideCase& k : cases) {
    SCOPED_TRACE(k.name);
    VornDoc doc(7, env);
    TextHandler text = doc.get_text("text");
    ASSERT_TRUE(text.insert_unicode(0, "abc"));
    CommitOptions first = CommitOptions{}.with_message("first");
    first.timestamp = 100;
    doc.commit(std::move(first));
    std::optional<std::int64_t> offered_timestamp;
    doc.pre_commit_subscribers().subscribe([&](const PreCommitOffer& o) {
      offered_timestamp = o.change.timestamp;
      // The offer is const, but what its overrides point to can be written, and that is how a
      // subscriber passes its choices back to the commit.
      if (k.set_msg) o.overrides->set_commit_msg(k.set_msg);
      if (k.set_timestamp) o.overrides->set_timestamp(*k.set_timestamp);
      return true;
    });
    ASSERT_TRUE(text.insert_unicode(3, "d"));
    if (k.two_ops) {
      ASSERT_TRUE(text.insert_unicode(0, "e"));
    }
    CommitOptions asked;
    asked.timestamp = 50;
    doc.commit(std::move(asked));
    EXPECT_EQ(offered_timestamp, std::optional<std::int64_t>(100));
    auto stored = stored_change(doc, ID{7, 3});
    ASSERT_TRUE(stored);
    // "abc" took counters 0 to 2. A start at 3 shows that the new ops made a change of their own
    // and were not joined to the first, even where both have timestamp 100.
    EXPECT_EQ(stored->id, (ID{7, 3}));
    EXPECT_EQ(stored->timestamp, k.stored_timestamp);
    if (k.stored_msg) {
      ASSERT_TRUE(stored->commit_msg);
      EXPECT_EQ(*stored->commit_msg, k.stored_msg);
    } else {
      EXPECT_EQ(stored->commit_msg, nullptr);
    }
    EXPECT_EQ(text.to_string(), k.two_ops ? "eabcd" : "abcd");
  }
}

// Returning false drops a subscriber after that call, so "once" is heard in the first of three
// commits and "always" in each of them.
TEST_F(PreCommit, DecliningSubscriberGetsNoFurtherOffers) {
  VornDoc doc(1, env);
  TextHandler text = doc.get_text("text");
  std::vector<std::string> calls;
  doc.pre_commit_subscribers().subscribe([&](const PreCommitOffer&) {
    calls.push_back("once");
    return false;
  });
  doc.pre_commit_subscribers().subscribe([&](const PreCommitOffer&) {
    calls.push_back("always");
    return true;
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(text.insert_unicode(0, "x"));
    doc.commit();
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"once", "always", "always", "always"}));
}

// What a subscriber asks of the document being committed that would change
// or export it is refused; the commit goes on as if it had asked nothing.
TEST_F(PreCommit, SubscriberCannotChangeTheDocumentItIsOffered) {
  VornDoc doc(1, env), other(2, env);
  ASSERT_TRUE(other.get_text("text").insert_unicode(0, "zz"));
  // Exported before the subscriber runs, so the import tried inside it has real changes to bring
  // and is refused only because of the commit under way.
  auto other_updates = other.export_updates({});
  ASSERT_TRUE(other_updates);
  TextHandler text = doc.get_text("text");
  ASSERT_TRUE(text.insert_unicode(0, "ab"));
  doc.commit();
  const Frontiers first = doc.oplog_frontiers();

  bool asked = false;
  doc.pre_commit_subscribers().subscribe([&](const PreCommitOffer&) {
    asked = true;
    auto edit = text.insert_unicode(0, "x");
    EXPECT_FALSE(edit);
    if (!edit) {
      EXPECT_TRUE(edit.error().get<VornError::DuplicatedTransactionError>());
    }
    doc.commit();
    auto imported = doc.import(*other_updates);
    EXPECT_FALSE(imported);
    if (!imported) {
      EXPECT_TRUE(imported.error().get<VornError::ImportWhenInTxn>());
    }
    EXPECT_FALSE(doc.export_snapshot());
    EXPECT_FALSE(doc.export_updates({}));
    EXPECT_FALSE(doc.checkout(first));
    // Reading still works here, and the text already has the edit being committed but nothing from
    // the refused calls.
    EXPECT_EQ(text.to_string(), "abcd");
    // Declining keeps these refusal checks from running again in the later commit, where the text
    // differs.
    return false;
  });
  ASSERT_TRUE(text.insert_unicode(2, "cd"));
  doc.commit();
  ASSERT_TRUE(asked);
  EXPECT_EQ(text.to_string(), "abcd");
  // "ab" and "cd" take counters 0 to 3, so the vector's end is 4; an op left by the refused insert
  // would make it larger.
  EXPECT_EQ(doc.oplog_vv().get(1), 4);
  EXPECT_EQ(doc.state_frontiers(), Frontiers(ID{1, 3}));
  EXPECT_FALSE(doc.is_detached());

  // Afterwards the document is edited, imports and moves as ever.
  ASSERT_TRUE(text.insert_unicode(4, "e"));
  doc.commit();
  ASSERT_TRUE(doc.import(*other_updates));
  // Five characters of "abcde" plus the two imported ones.
  EXPECT_EQ(doc.get_text("text").len_unicode(), 7u);
  ASSERT_TRUE(doc.checkout(first));
  EXPECT_EQ(doc.get_text("text").to_string(), "ab");
  ASSERT_TRUE(doc.checkout_to_latest());
  EXPECT_EQ(doc.get_text("text").len_unicode(), 7u);
}

// Overrides are null here, so subscribers in the tests below may read the origin but must not set
// anything.
PreCommitOffer offer_from(const char* origin) { return PreCommitOffer{ChangeSummary{}, origin, nullptr}; }

// An offer made from inside a subscriber waits for the one under way; a
// subscriber added meanwhile takes the offers after it.
TEST(PreCommitSubscriberSet, OfferFromInsideASubscriberIsQueued) {
  PreCommitSubscribers set;
  std::vector<std::string> calls;
  set.subscribe([&](const PreCommitOffer& o) {
    calls.push_back("first:" + o.origin);
    // Without this check the nested offer would emit another one from inside itself, without end.
    if (o.origin == "a") {
      set.emit(offer_from("nested"));
      // Added after "nested" was emitted, yet it gets that offer, because delivery starts only
      // when "a" has gone round. It misses "a" itself.
      set.subscribe([&](const PreCommitOffer& late) {
        calls.push_back("late:" + late.origin);
        return true;
      });
    }
    return true;
  });
  set.subscribe([&](const PreCommitOffer& o) {
    calls.push_back("second:" + o.origin);
    return true;
  });
  set.emit(offer_from("a"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first:a", "second:a", "first:nested", "second:nested", "late:nested"}));
  calls.clear();
  set.emit(offer_from("b"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first:b", "second:b", "late:b"}));
}

// The declining subscriber is gone by the time emit returns, so the set counts as empty straight
// away.
TEST(PreCommitSubscriberSet, EmptyOnceEveryoneDeclined) {
  PreCommitSubscribers set;
  EXPECT_TRUE(set.is_empty());
  set.subscribe([](const PreCommitOffer&) { return false; });
  EXPECT_FALSE(set.is_empty());
  set.emit(offer_from("a"));
  EXPECT_TRUE(set.is_empty());
}

// A second thread's offer reaches the subscribers only once the first
// thread's has reached all of them.
TEST(PreCommitSubscriberSet, OneEmittingThreadAtATime) {
  PreCommitSubscribers set;
  std::mutex mu;
  std::vector<std::string> calls;
  // first_inside holds back the second thread until the first is in its subscriber; second_calling
  // keeps the first there until the second is about to emit.
  std::atomic<bool> first_inside{false}, second_calling{false};
  set.subscribe([&](const PreCommitOffer& o) {
    {
      // The mutex guards only the list and is released before the wait. Held across it, it would
      // block the second thread by itself and the order would prove nothing about the set.
      std::lock_guard g(mu);
      calls.push_back("begin:" + o.origin);
    }
    if (o.origin == "first") {
      first_inside = true;
      while (!second_calling) std::this_thread::yield();
      // Room for the second thread to come in, were it let in.
      for (int i = 0; i < 20000; ++i) std::this_thread::yield();
    }
    std::lock_guard g(mu);
    calls.push_back("end:" + o.origin);
    return true;
  });
  std::thread first([&] { set.emit(offer_from("first")); });
  while (!first_inside) std::this_thread::yield();
  std::thread second([&] {
    // Set before emit, since that call waits for the first thread, which is itself waiting for
    // this flag; set afterwards, both would hang.
    second_calling = true;
    set.emit(offer_from("second"));
  });
  // Both threads are joined before the list is read, so the check below needs no lock.
  first.join();
  second.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"begin:first", "end:first", "begin:second", "end:second"}));
}

}  // namespace
}  // namespace vorn
