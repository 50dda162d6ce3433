#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "engine/doc/counter_handler.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

// Replicas that edit concurrently and exchange small updates in random
// orders, duplicated and ahead of their dependencies, must hold after every
// import what a replica that imported the same history at once holds, and
// their events must tell the same story as their states.

namespace vorn {
namespace {

constexpr int kExchangeKeys = 4;

std::string exchange_key(std::size_t k) { return "k" + std::to_string(k); }

// A text event applied to the text it was raised over.
void exchange_apply_text(std::string& text, const TextEventDelta& d) {
  std::string out;
  std::size_t at = 0;
  for (const TextDeltaItem& item : d.iter()) {
    if (const auto* r = item.as_retain()) {
      ASSERT_LE(at + r->len, text.size());
      out += text.substr(at, r->len);
      at += r->len;
      continue;
    }
    const auto& rep = *item.as_replace();
    out += std::string(rep.value.as_str());
    ASSERT_LE(at + rep.delete_, text.size());
    at += rep.delete_;
  }
  text = out + text.substr(at);
}

// The root containers as a replica's events alone rebuild them.
struct ExchangeMirror {
  std::string text;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  double counter = 0;

  void apply(VornDoc& doc, const DocEvent& event) {
    const ContainerID text_id = doc.get_text("text").id(), list_id = doc.get_list("list").id(),
                      map_id = doc.get_map("map").id(), counter_id = doc.get_counter("counter").id();
    for (const ContainerEvent& c : event.containers) {
      if (c.id == text_id) {
        const auto* d = std::get_if<TextEventDelta>(&c.diff);
        ASSERT_NE(d, nullptr);
        exchange_apply_text(text, *d);
      } else if (c.id == list_id) {
        const auto* d = std::get_if<ListDelta>(&c.diff);
        ASSERT_NE(d, nullptr);
        std::vector<std::string> out;
        std::size_t at = 0;
        for (const ListDeltaItem& item : d->iter()) {
          if (const auto* r = item.as_retain()) {
            ASSERT_LE(at + r->len, list.size());
            out.insert(out.end(), list.begin() + static_cast<std::ptrdiff_t>(at),
                       list.begin() + static_cast<std::ptrdiff_t>(at + r->len));
            at += r->len;
            continue;
          }
          const auto& rep = *item.as_replace();
          for (std::size_t i = 0; i < rep.value.size(); ++i) out.push_back(debug_string(rep.value[i].to_value()));
          ASSERT_LE(at + rep.delete_, list.size());
          at += rep.delete_;
        }
        out.insert(out.end(), list.begin() + static_cast<std::ptrdiff_t>(at), list.end());
        list = std::move(out);
      } else if (c.id == map_id) {
        const auto* d = std::get_if<MapDelta>(&c.diff);
        ASSERT_NE(d, nullptr);
        for (const auto& [k, v] : d->updated) {
          if (v.value) {
            map[std::string(k.as_str())] = debug_string(v.value->to_value());
          } else {
            map.erase(std::string(k.as_str()));
          }
        }
      } else if (c.id == counter_id) {
        const auto* d = std::get_if<CounterDiff>(&c.diff);
        ASSERT_NE(d, nullptr);
        counter += d->value;
      }
    }
  }

  void take_events(VornDoc& doc) {
    for (const DocEvent& e : doc.drain_state_events()) apply(doc, e);
  }
};

// The same four containers read from the state.
ExchangeMirror exchange_state(VornDoc& doc) {
  ExchangeMirror s;
  s.text = doc.get_text("text").to_string();
  const VornValue list = doc.get_list("list").get_value();
  for (const VornValue& v : list.as_list()) s.list.push_back(debug_string(v));
  MapHandler m = doc.get_map("map");
  for (std::size_t k = 0; k < kExchangeKeys; ++k)
    if (auto v = m.get_value(exchange_key(k)); v && v->kind() != VornValue::Kind::Null)
      s.map[exchange_key(k)] = debug_string(*v);
  s.counter = doc.get_counter("counter").get_value();
  return s;
}

std::string exchange_describe(const ExchangeMirror& m) {
  std::string out = "text \"" + m.text + "\" list [";
  for (const std::string& v : m.list) out += v + ",";
  out += "] map {";
  for (const auto& [k, v] : m.map) out += k + ":" + v + ",";
  return out + "} counter " + std::to_string(m.counter);
}

struct ExchangeReplica {
  std::unique_ptr<VornDoc> doc;
  ExchangeMirror mirror;
  std::vector<Frontiers> versions;  // versions it has stood at, for checkouts
  std::vector<VersionVector> sent_from;  // where its bursts began
};

class ReplicaExchange : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  kestrane::base::FakeEnv env;
  std::mt19937 rng{GetParam()};
  std::vector<ExchangeReplica> replicas;
  std::vector<kestrane::base::Bytes> pool;  // every update any replica sent

  std::size_t pick(std::size_t n) { return n == 0 ? 0 : rng() % n; }

  void SetUp() override {
    const std::size_t n = 3 + GetParam() % 3;
    for (std::size_t p = 0; p < n; ++p) {
      ExchangeReplica r;
      r.doc = std::make_unique<VornDoc>(p + 1, env);
      r.doc->state().lock()->set_recording(true);
      replicas.push_back(std::move(r));
    }
  }

  // A burst of one to three edits, committed, its update sent.
  void edit(ExchangeReplica& r) {
    VornDoc& doc = *r.doc;
    const VersionVector before = doc.oplog_vv();
    TextHandler t = doc.get_text("text");
    ListHandler l = doc.get_list("list");
    MapHandler m = doc.get_map("map");
    CounterHandler c = doc.get_counter("counter");
    for (std::size_t e = 0, n = 1 + pick(3); e < n; ++e) {
      switch (pick(7)) {
        case 0:
        case 1: {
          std::string s(1 + pick(3), static_cast<char>('a' + pick(26)));
          ASSERT_TRUE(t.insert_unicode(pick(t.len_unicode() + 1), s));
          break;
        }
        case 2:
          if (t.len_unicode() > 0) {
            const std::uint64_t at = pick(t.len_unicode());
            ASSERT_TRUE(t.delete_unicode(at, 1 + pick(std::min<std::uint64_t>(3, t.len_unicode() - at))));
          }
          break;
        case 3:
          if (pick(4) == 0) {
            ASSERT_TRUE(m.delete_(exchange_key(pick(kExchangeKeys))));
          } else {
            ASSERT_TRUE(m.insert(exchange_key(pick(kExchangeKeys)), VornValue::from_i64(static_cast<std::int64_t>(rng() % 100))));
          }
          break;
        case 4: ASSERT_TRUE(l.insert(pick(l.len() + 1), VornValue::from_i64(static_cast<std::int64_t>(rng() % 100)))); break;
        case 5:
          if (l.len() > 0) {
            ASSERT_TRUE(l.delete_(pick(l.len()), 1));
          }
          break;
        default: ASSERT_TRUE(c.increment(static_cast<double>(1 + pick(5)))); break;
      }
    }
    doc.commit();
    auto update = doc.export_updates(before);
    ASSERT_TRUE(update);
    if (update->size() > 0 && doc.oplog_vv() != before) pool.push_back(std::move(*update));
    // Now and then the replica sends again from where an earlier burst
    // began: an update that others hold in part, its first change cut.
    if (!r.sent_from.empty() && pick(4) == 0) {
      auto again = doc.export_updates(r.sent_from[pick(r.sent_from.size())]);
      ASSERT_TRUE(again);
      pool.push_back(std::move(*again));
    }
    r.sent_from.push_back(before);
    r.mirror.take_events(doc);
  }

  // The state must be what a fresh replica importing the same history at
  // once holds, and the events must have told it.
  void check_against_fresh(ExchangeReplica& r, const char* after) {
    auto all = r.doc->export_updates({});
    ASSERT_TRUE(all);
    VornDoc fresh(99, env);
    fresh.state().lock()->set_recording(true);
    ASSERT_TRUE(fresh.import(*all));
    ExchangeMirror fresh_events;
    fresh_events.take_events(fresh);
    const ExchangeMirror state = exchange_state(*r.doc);
    EXPECT_EQ(exchange_describe(state), exchange_describe(exchange_state(fresh))) << after;
    EXPECT_EQ(exchange_describe(r.mirror), exchange_describe(state)) << after << ": events against state";
    EXPECT_EQ(exchange_describe(fresh_events), exchange_describe(state)) << after << ": the fresh replica's events";
  }

  void deliver(ExchangeReplica& r, const kestrane::base::Bytes& blob) {
    auto status = r.doc->import(blob);
    ASSERT_TRUE(status) << status.error().display();
    // What waits for a missing dependency is not in the history yet.
    if (status->pending) {
      for (const auto& [peer, span] : status->pending->ranges) {
        EXPECT_FALSE(r.doc->oplog_vv().includes_id(ID{peer, span.start})) << "pending yet held";
      }
    }
    r.mirror.take_events(*r.doc);
  }
};

TEST_P(ReplicaExchange, EveryImportMatchesAFreshReplicaAndAllConverge) {
  for (int step = 0; step < 80 && !HasFailure(); ++step) {
    ExchangeReplica& r = replicas[pick(replicas.size())];
    const auto what = pick(10);
    if (what < 5 || pool.empty()) {
      edit(r);
    } else if (what < 9) {
      // One to three updates from anywhere in the pool: late, early (their
      // dependencies still missing) or already held.
      for (std::size_t k = 0, n = 1 + pick(3); k < n; ++k) deliver(r, pool[pick(pool.size())]);
      check_against_fresh(r, ("import at step " + std::to_string(step)).c_str());
    } else if (!r.versions.empty() && !r.doc->oplog_vv().empty()) {
      // Back to a version it stood at and forward again: checkouts share
      // the kept trackers with the imports.
      ASSERT_TRUE(r.doc->checkout(r.versions[pick(r.versions.size())]));
      ASSERT_TRUE(r.doc->checkout_to_latest());
      r.mirror.take_events(*r.doc);
      check_against_fresh(r, ("checkout at step " + std::to_string(step)).c_str());
    }
    r.versions.push_back(r.doc->oplog_frontiers());
  }
  // Everything, in a shuffled order with repeats, everywhere.
  for (ExchangeReplica& r : replicas) {
    std::vector<std::size_t> order(pool.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (std::size_t extra = 0; extra < pool.size() / 4; ++extra) order.push_back(pick(pool.size()));
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order) deliver(r, pool[i]);
  }
  VornDoc at_once(100, env);
  at_once.state().lock()->set_recording(true);
  auto everything = replicas[0].doc->export_updates({});
  ASSERT_TRUE(everything);
  auto status = at_once.import(*everything);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->pending);
  ExchangeMirror at_once_events;
  at_once_events.take_events(at_once);
  const std::string expected = exchange_describe(exchange_state(at_once));
  EXPECT_EQ(exchange_describe(at_once_events), expected);
  for (std::size_t i = 0; i < replicas.size(); ++i) {
    EXPECT_EQ(replicas[i].doc->oplog_vv(), at_once.oplog_vv()) << "replica " << i;
    EXPECT_EQ(exchange_describe(exchange_state(*replicas[i].doc)), expected) << "replica " << i;
    EXPECT_EQ(exchange_describe(replicas[i].mirror), expected) << "replica " << i << ": events";
  }
}

// Replicas that take every update as soon as it is made stand at its
// version when it comes, so every import reads its differences straight off
// its ops; a repeated update adds nothing. Events and states must still be
// those of a fresh replica of the same history.
TEST_P(ReplicaExchange, ReplicasThatFollowEachOtherMatchAFreshReplica) {
  for (int step = 0; step < 60 && !HasFailure(); ++step) {
    ExchangeReplica& r = replicas[pick(replicas.size())];
    const std::size_t sent = pool.size();
    edit(r);
    if (pool.size() == sent) continue;
    for (ExchangeReplica& other : replicas) {
      if (&other == &r) continue;
      EXPECT_EQ(other.doc->oplog_frontiers(), other.doc->state_frontiers());
      deliver(other, pool.back());
      if (pick(4) == 0) deliver(other, pool[pick(pool.size())]);
      EXPECT_EQ(other.doc->oplog_vv(), r.doc->oplog_vv()) << "step " << step;
    }
    // The mirrors keep every event, so a check now and then sees them all.
    if (step % 4 == 3) check_against_fresh(replicas[pick(replicas.size())], ("step " + std::to_string(step)).c_str());
  }
  for (ExchangeReplica& r : replicas) check_against_fresh(r, "the end");
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReplicaExchange, ::testing::Range<std::uint32_t>(1, 13));

// A batch made right on a replica's version reads its differences off its
// ops while it names only a few containers and peers; a wider one takes the
// general path. Either way the state and the events are the history's.
TEST(ReplicaExchangeWide, BatchesOnTheStateVersionMatchTheWriter) {
  struct Case {
    const char* name;
    int texts;    // each writer inserts into every one, beside one map
    int writers;  // each takes the last one's history, then sets a key of one map
  } cases[] = {
      {"three texts", 3, 1}, {"four texts", 4, 1}, {"four writers", 0, 4}, {"five writers", 0, 5}, {"six of each", 6, 6},
  };
  auto text_name = [](int t) { return "t" + std::to_string(t); };
  for (const Case& c : cases) {
    kestrane::base::FakeEnv env;
    VornDoc first(10, env);
    for (int t = 0; t < c.texts; ++t) ASSERT_TRUE(first.get_text(text_name(t)).insert_unicode(0, "ab"));
    ASSERT_TRUE(first.get_map("m").insert("seed", VornValue::from_i64(0)));
    first.commit();
    auto history = first.export_updates({});
    ASSERT_TRUE(history);
    VornDoc follower(20, env);
    ASSERT_TRUE(follower.import(*history));
    const VersionVector from = follower.oplog_vv();
    std::unique_ptr<VornDoc> writer;
    for (int w = 0; w < c.writers; ++w) {
      auto next = std::make_unique<VornDoc>(static_cast<PeerID>(w + 1), env);
      ASSERT_TRUE(next->import(*history));
      for (int t = 0; t < c.texts; ++t)
        ASSERT_TRUE(next->get_text(text_name(t)).insert_unicode(1 + w, std::string(1, static_cast<char>('p' + w))));
      ASSERT_TRUE(next->get_map("m").insert("k" + std::to_string(w), VornValue::from_i64(w)));
      next->commit();
      history = next->export_updates({});
      ASSERT_TRUE(history);
      writer = std::move(next);
    }
    auto batch = writer->export_updates(from);
    ASSERT_TRUE(batch);

    std::map<std::string, std::string> texts;
    for (int t = 0; t < c.texts; ++t) texts[text_name(t)] = follower.get_text(text_name(t)).to_string();
    std::map<std::string, std::string> keys;
    follower.state().lock()->set_recording(true);
    ASSERT_TRUE(follower.import(*batch)) << c.name;
    for (const DocEvent& e : follower.drain_state_events())
      for (const ContainerEvent& ce : e.containers) {
        const std::string name(ce.id.name().as_str());
        if (const auto* m = std::get_if<MapDelta>(&ce.diff)) {
          for (const auto& [k, v] : m->updated) keys[std::string(k.as_str())] = v.value ? debug_string(v.value->to_value()) : "none";
          continue;
        }
        const auto* d = std::get_if<TextEventDelta>(&ce.diff);
        ASSERT_NE(d, nullptr) << c.name << " " << name;
        exchange_apply_text(texts[name], *d);
      }
    for (int t = 0; t < c.texts; ++t) {
      const std::string want = writer->get_text(text_name(t)).to_string();
      EXPECT_EQ(follower.get_text(text_name(t)).to_string(), want) << c.name;
      EXPECT_EQ(texts[text_name(t)], want) << c.name << ": events";
    }
    for (int w = 0; w < c.writers; ++w) {
      const std::string key = "k" + std::to_string(w);
      EXPECT_EQ(keys[key], debug_string(VornValue::from_i64(w))) << c.name << ": events";
      auto v = follower.get_map("m").get_value(key);
      EXPECT_EQ(v ? debug_string(*v) : "none", debug_string(VornValue::from_i64(w))) << c.name;
    }
    EXPECT_EQ(follower.oplog_vv(), writer->oplog_vv()) << c.name;
  }
}

// Two replicas that type beside each other, one change per edit; the second
// takes the first's changes one at a time while its own stay unseen, so each
// import is concurrent with them. After every import its text and its events
// must be those of a fresh replica of the same history. A remote peer that
// types on after its last character grows one run in the kept tracker, so
// its insert lands inside a run that holds earlier text.
struct BesideStep {
  char who;   // 'a' or 'b' edits; 'x': b imports a's next change
  std::uint64_t pos = 0;
  const char* ins = "";
  std::uint64_t del = 0;
  std::uint64_t back = 0;  // then this many backspaces from pos, one change
};

struct BesideCase {
  const char* name;
  std::vector<BesideStep> steps;
};

// Imports an update into `doc`, then checks its text against a fresh
// replica of its whole history and against the events it sent.
void import_and_expect_fresh(VornDoc& doc, const kestrane::base::Bytes& update, ExchangeMirror& mirror,
                             kestrane::base::FakeEnv& env, const std::string& label) {
  auto status = doc.import(update);
  ASSERT_TRUE(status) << status.error().display();
  mirror.take_events(doc);
  auto all = doc.export_updates({});
  ASSERT_TRUE(all);
  VornDoc fresh(9, env);
  ASSERT_TRUE(fresh.import(*all));
  EXPECT_EQ(doc.get_text("text").to_string(), fresh.get_text("text").to_string()) << label;
  EXPECT_EQ(mirror.text, doc.get_text("text").to_string()) << label << ": events against state";
}

TEST(ReplicaExchangeBeside, OneChangeAtATimeMatchesAFreshReplica) {
  const std::vector<BesideCase> cases = {
      {"remote typing runs on at the end",
       {{'b', 0, "xy"}, {'a', 0, "a"}, {'a', 1, "b"}, {'a', 2, "c"}, {'x'}, {'x'}, {'x'}}},
      {"remote typing runs on with local text before it",
       {{'a', 0, "ab"}, {'x'}, {'b', 0, "xyz"}, {'a', 2, "c"}, {'a', 3, "d"}, {'x'}, {'x'}}},
      {"remote typing between local edits",
       {{'a', 0, "0123"}, {'x'}, {'b', 2, "xy"}, {'a', 1, "p"}, {'a', 2, "q"}, {'b', 0, "z"}, {'x'}, {'b', 6, "w"},
        {'x'}}},
      {"remote inserts inside its earlier run",
       {{'a', 0, "abcd"}, {'x'}, {'b', 4, "x"}, {'a', 2, "m"}, {'a', 1, "n"}, {'x'}, {'x'}}},
      {"remote deletes and inserts beside local text",
       {{'a', 0, "abcdef"}, {'x'}, {'b', 3, "xy"}, {'a', 1, "", 2}, {'a', 1, "q"}, {'a', 0, "", 1}, {'x'}, {'x'},
        {'x'}}},
      // The remote runs land after, between and before local inserts and
      // deletes, some of the deletes cutting a run in two, while the local
      // edits stay unseen across the imports.
      {"remote typing runs on beside local deletes and inserts",
       {{'a', 0, "abcdefgh"}, {'x'}, {'b', 1, "", 2}, {'b', 3, "zz"}, {'b', 6, "", 1}, {'a', 5, "m"}, {'a', 6, "n"},
        {'a', 0, "o"}, {'a', 9, "p"}, {'x'}, {'x'}, {'x'}, {'x'}}},
      {"local edits between imports of one remote run",
       {{'a', 0, "abcd"}, {'x'}, {'a', 2, "m"}, {'a', 3, "n"}, {'a', 4, "o"}, {'b', 1, "y"}, {'x'}, {'b', 0, "", 2},
        {'x'}, {'b', 3, "w"}, {'x'}}},
      // A remote delete whose range local inserts cut and local deletes
      // overlap, so it takes several runs away, some of them deleted
      // already; then deletes at the start and the end, and backspaces.
      {"remote deletes across local inserts and deletes",
       {{'a', 0, "abcdefgh"}, {'x'}, {'b', 3, "XY"}, {'b', 6, "", 1}, {'a', 1, "", 6}, {'x'}, {'a', 0, "", 1}, {'x'},
        {'b', 3, "Z"}, {'a', 0, "", 1}, {'x'}}},
      {"remote backspaces over local edits",
       {{'a', 0, "abcdefgh"}, {'x'}, {'b', 2, "", 2}, {'b', 4, "XY"}, {'a', 7, "", 0, 5}, {'a', 2, "q"}, {'x'}, {'x'},
        {'b', 0, "W"}, {'a', 3, "", 0, 2}, {'x'}}},
      // A remote insert cuts text deleted here, unseen, while a run of
      // imports counts past it.
      {"remote inserts inside text deleted here",
       {{'a', 0, "abcdefgh"}, {'x'}, {'b', 2, "", 4}, {'a', 0, "Y"}, {'x'}, {'a', 0, "W"}, {'x'}, {'a', 6, "X"}, {'x'},
        {'a', 11, "Z"}, {'x'}}},
      {"remote deletes of text deleted here already",
       {{'a', 0, "abcdef"}, {'x'}, {'b', 1, "", 4}, {'a', 2, "", 2}, {'x'}, {'a', 0, "", 2}, {'b', 0, "K"}, {'x'}}},
      // The remote takes back what it just typed, one character a change:
      // its last character stands right before the count of its run, until
      // the run is used up, something changed here, or the delete names
      // the character before the run.
      {"remote backspaces its run and types on",
       {{'a', 0, "abc"}, {'x'}, {'b', 0, "L"}, {'a', 3, "d"}, {'a', 4, "e"}, {'x'}, {'x'}, {'a', 5, "", 0, 1}, {'x'},
        {'a', 4, "", 0, 1}, {'x'}, {'a', 3, "f"}, {'x'}}},
      {"remote deletes the character before its taken back run",
       {{'a', 0, "abc"}, {'x'}, {'b', 0, "L"}, {'a', 1, "d"}, {'x'}, {'a', 2, "", 0, 1}, {'x'}, {'a', 2, "", 1},
        {'x'}}},
      {"remote backspace after a local insert",
       {{'a', 0, "abc"}, {'x'}, {'b', 0, "L"}, {'a', 3, "d"}, {'x'}, {'b', 0, "M"}, {'a', 4, "", 0, 1}, {'x'}}},
      {"remote backspace of a character deleted here",
       {{'a', 0, "abc"}, {'x'}, {'b', 0, "L"}, {'a', 3, "d"}, {'x'}, {'b', 4, "", 1}, {'a', 4, "", 0, 1}, {'x'}}},
      // Local edits between two imports of a remote run move its count:
      // text before the run shifts it, text inside the run cuts it, and a
      // delete of the run's last characters, or of them and more, leaves
      // less of the run to count on. Local text right after the run may
      // come between the run and the remote's next character, and a local
      // delete of the run's end leaves an element there that the remote
      // has not deleted.
      {"local edits before a remote run between its imports",
       {{'a', 0, "ab"}, {'x'}, {'b', 0, "L"}, {'a', 2, "c"}, {'x'}, {'b', 1, "MN"}, {'b', 0, "", 1}, {'a', 3, "d"},
        {'x'}, {'b', 5, "", 0, 2}, {'a', 4, "e"}, {'x'}}},
      {"local text inside a remote run, then the remote takes its run back",
       {{'a', 0, "ab"}, {'x'}, {'b', 0, "L"}, {'a', 2, "cde"}, {'x'}, {'b', 4, "Z"}, {'a', 5, "f"}, {'x'},
        {'a', 5, "", 1}, {'x'}, {'a', 4, "", 1}, {'x'}, {'a', 3, "", 1}, {'x'}, {'a', 2, "", 1}, {'x'}, {'a', 2, "g"},
        {'x'}}},
      // A remote change of two ops between: its difference is worked out
      // in full, which moves the tracker.
      {"local edits around a remote change of two ops",
       {{'a', 0, "ab"}, {'x'}, {'b', 0, "L"}, {'a', 2, "c"}, {'x'}, {'b', 0, "M"}, {'a', 0, "X", 1}, {'x'},
        {'b', 0, "N"}, {'a', 3, "d"}, {'x'}}},
      {"local text right after a remote run",
       {{'a', 0, "ab"}, {'x'}, {'b', 0, "LLLLLL"}, {'a', 2, "c"}, {'x'}, {'b', 9, "Y"}, {'a', 3, "d"}, {'x'},
        {'b', 11, "W"}, {'a', 4, "e"}, {'x'}}},
      {"local text after a remote run's taken back end",
       {{'a', 0, "ab"}, {'x'}, {'b', 0, "LLLLLL"}, {'a', 2, "cd"}, {'x'}, {'a', 3, "", 1}, {'x'}, {'b', 9, "Y"},
        {'a', 3, "e"}, {'x'}, {'b', 9, "", 1}, {'a', 4, "f"}, {'x'}}},
      {"local deletes of a remote run's end",
       {{'a', 0, "ab"}, {'x'}, {'b', 0, "L"}, {'a', 2, "cd"}, {'x'}, {'b', 4, "", 1}, {'a', 4, "e"}, {'x'}, {'b', 5, "W"},
        {'b', 3, "", 3}, {'a', 5, "f"}, {'x'}, {'a', 0, "", 1}, {'x'}}},
  };
  kestrane::base::FakeEnv env;
  for (const BesideCase& c : cases) {
    SCOPED_TRACE(c.name);
    VornDoc a(1, env), b(2, env);
    b.state().lock()->set_recording(true);
    ExchangeMirror mirror;
    std::vector<kestrane::base::Bytes> from_a;
    std::size_t taken = 0;
    for (const BesideStep& s : c.steps) {
      if (s.who == 'x') {
        ASSERT_LT(taken, from_a.size());
        // The same import into b as it stood, loaded from its snapshot and
        // not recording: the text is still as the snapshot decoded it, and
        // the import's difference is applied without the event path.
        auto snapshot = b.export_snapshot();
        ASSERT_TRUE(snapshot);
        VornDoc loaded(2, env);
        ASSERT_TRUE(loaded.import(*snapshot));
        const kestrane::base::Bytes& next = from_a[taken++];
        import_and_expect_fresh(b, next, mirror, env, "import " + std::to_string(taken));
        ASSERT_TRUE(loaded.import(next));
        EXPECT_EQ(loaded.get_text("text").to_string(), b.get_text("text").to_string())
            << "import " << taken << " after a snapshot load";
        continue;
      }
      VornDoc& doc = s.who == 'a' ? a : b;
      const VersionVector before = doc.oplog_vv();
      TextHandler t = doc.get_text("text");
      if (s.del > 0) {
        ASSERT_TRUE(t.delete_unicode(s.pos, s.del));
      }
      if (*s.ins) {
        ASSERT_TRUE(t.insert_unicode(s.pos, s.ins));
      }
      for (std::uint64_t k = 0; k < s.back; ++k) {
        ASSERT_TRUE(t.delete_unicode(s.pos - k - 1, 1));
      }
      doc.commit();
      if (s.who == 'a') {
        auto update = a.export_updates(before);
        ASSERT_TRUE(update);
        from_a.push_back(std::move(*update));
      } else {
        mirror.take_events(b);
      }
    }
  }
}

// A remote run typed in pieces of more than one character, which the change
// store here joins into one op, imported piece by piece beside a local edit
// the remote has not seen: each import counts on from the piece before,
// until a local delete before the run comes between two imports. Nothing
// else touches the replica's text store between the imports, so the pieces'
// text stays joined as it arrives.
TEST(ReplicaExchangeBeside, ARunImportedPieceByPieceCountsOnFromThePieceBefore) {
  kestrane::base::FakeEnv env;
  VornDoc a(1, env), b(2, env);
  b.state().lock()->set_recording(true);
  ExchangeMirror mirror;
  auto type = [&](VornDoc& doc, std::uint64_t pos, const char* text) {
    const VersionVector before = doc.oplog_vv();
    EXPECT_TRUE(doc.get_text("text").insert_unicode(pos, text));
    doc.commit();
    auto update = doc.export_updates(before);
    EXPECT_TRUE(update);
    return update ? std::move(*update) : kestrane::base::Bytes{};
  };
  auto take = [&](const kestrane::base::Bytes& update) {
    auto status = b.import(update);
    ASSERT_TRUE(status) << status.error().display();
    mirror.take_events(b);
  };
  take(type(a, 0, "ab"));
  type(b, 2, "Q");
  mirror.take_events(b);
  std::vector<kestrane::base::Bytes> run;
  for (auto [pos, text] : std::vector<std::pair<std::uint64_t, const char*>>{{2, "cd"}, {4, "e"}, {5, "fg"}, {7, "h"}})
    run.push_back(type(a, pos, text));
  take(run[0]);
  take(run[1]);
  // A local delete: no text of its own comes between the pieces.
  ASSERT_TRUE(b.get_text("text").delete_unicode(0, 1));
  b.commit();
  mirror.take_events(b);
  take(run[2]);
  take(run[3]);
  auto all = b.export_updates({});
  ASSERT_TRUE(all);
  VornDoc fresh(9, env);
  ASSERT_TRUE(fresh.import(*all));
  EXPECT_EQ(b.get_text("text").to_string(), fresh.get_text("text").to_string());
  EXPECT_EQ(mirror.text, b.get_text("text").to_string());
}

// Local edits that b's kept trackers have not taken yet, some of which a
// has seen and built on before its next change reaches b: the trackers
// must take them before a's change. Some cases leave a's change before
// them untaken too (it came on b's own version), so two peers' edits wait.
struct SeenStep {
  char who;  // 'a' or 'b' types; 'x': b takes a's new changes; 'y': a takes b's
  std::uint64_t pos = 0;
  const char* ins = "";
};

TEST(ReplicaExchangeBeside, LocalEditsTheRemoteBuiltOnAreTakenFirst) {
  // Each case starts with an import beside a local edit, which makes b's
  // kept trackers.
  const std::vector<std::pair<const char*, std::vector<SeenStep>>> cases = {
      {"the remote typed on local text it has seen",
       {{'b', 0, "abc"}, {'y'}, {'b', 1, "Z"}, {'a', 4, "q"}, {'x'}}},
      {"the remote typed inside local text it has seen, twice",
       {{'b', 0, "abc"}, {'y'}, {'b', 0, "Z"}, {'a', 3, "q"}, {'a', 4, "r"}, {'x'}, {'b', 0, "W"}, {'x'}}},
      {"an untaken remote change and local edits wait together",
       {{'y'}, {'a', 1, "m"}, {'x'}, {'b', 0, "W"}, {'a', 2, "n"}, {'x'}}},
      {"an untaken remote change, then local edits the remote has seen",
       {{'y'}, {'a', 1, "m"}, {'x'}, {'b', 0, "W"}, {'y'}, {'b', 0, "V"}, {'a', 3, "n"}, {'x'}}},
      // Neither peer's waiting edits can all go before the other's: each
      // was built on the other's last, so the trackers must take them in
      // turn.
      {"untaken edits of both peers, each built on the other's last",
       {{'y'}, {'a', 1, "m"}, {'x'}, {'b', 0, "W"}, {'y'}, {'a', 1, "n"}, {'x'}, {'b', 1, "V"}, {'a', 2, "p"}, {'x'}}},
      // The step that moves from one peer's change to the other's takes the
      // version its change was built on, from the steps walked before it or
      // from the DAG. That version is mostly not the last step's: a wrong
      // one places the remote text elsewhere than a fresh replica does.
      // Commits of one peer with no import between them join one change.
      {"the remote built on the middle of a local change taken in one step",
       {{'b', 0, "ab"}, {'y'}, {'b', 2, "c"}, {'b', 3, "d"}, {'a', 3, "Z"}, {'x'}}},
      // The trackers go over the local change's ops in one step, which
      // raises its peer's entry to the last op.
      {"the remote built on the first op of a local change of three",
       {{'b', 4, "c"}, {'y'}, {'b', 0, "e"}, {'b', 2, "d"}, {'a', 5, "Z"}, {'x'}}},
      {"the remote built on the last local step and its own earlier change",
       {{'b', 0, "ab"}, {'y'}, {'a', 1, "P"}, {'b', 2, "c"}, {'x'}, {'b', 4, "d"}, {'y'}, {'a', 6, "Q"}, {'b', 0, "e"},
        {'x'}}},
      {"the remote's change goes on past what the last import took of it",
       {{'a', 0, "pq"}, {'x'}, {'a', 2, "r"}, {'a', 3, "s"}, {'b', 1, "m"}, {'x'}, {'b', 3, "n"}, {'a', 4, "t"},
        {'x'}}},
      {"the remote built on its changes taken straight into the state",
       {{'a', 0, "p"}, {'x'}, {'a', 1, "q"}, {'x'}, {'a', 2, "r"}, {'x'}, {'b', 0, "m"}, {'a', 3, "s"}, {'x'}}},
      {"the remote built on many changes taken straight into the state",
       {{'y'}, {'a', 0, "p"}, {'x'}, {'a', 1, "q"}, {'x'}, {'a', 2, "r"}, {'x'}, {'a', 3, "s"}, {'x'}, {'a', 4, "t"},
        {'x'}, {'a', 5, "u"}, {'x'}, {'a', 6, "v"}, {'x'}, {'b', 0, "m"}, {'a', 7, "w"}, {'x'}}},
      {"both peers built on each other's last, in turn",
       {{'y'}, {'a', 1, "m"}, {'x'}, {'b', 3, "W"}, {'y'}, {'a', 5, "n"}, {'b', 0, "V"}, {'x'}, {'y'}, {'b', 2, "U"},
        {'a', 7, "o"}, {'x'}}},
  };
  kestrane::base::FakeEnv env;
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    VornDoc a(1, env), b(2, env);
    b.state().lock()->set_recording(true);
    ExchangeMirror mirror;
    auto type = [&](VornDoc& doc, std::uint64_t pos, const char* text) {
      ASSERT_TRUE(doc.get_text("text").insert_unicode(pos, text));
      doc.commit();
    };
    auto b_takes = [&](int at) {
      auto update = a.export_updates(b.oplog_vv());
      ASSERT_TRUE(update);
      import_and_expect_fresh(b, *update, mirror, env, "step " + std::to_string(at));
    };
    type(a, 0, "12");
    type(b, 0, "xy");
    mirror.take_events(b);
    b_takes(-1);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const SeenStep& s = steps[i];
      if (s.who == 'x') {
        b_takes(static_cast<int>(i));
      } else if (s.who == 'y') {
        auto update = b.export_updates(a.oplog_vv());
        ASSERT_TRUE(update);
        ASSERT_TRUE(a.import(*update));
      } else {
        type(s.who == 'a' ? a : b, s.pos, s.ins);
        if (s.who == 'b') mirror.take_events(b);
      }
    }
    // The replicas meet: a takes b's last edits.
    auto update = b.export_updates(a.oplog_vv());
    ASSERT_TRUE(update);
    ASSERT_TRUE(a.import(*update));
    EXPECT_EQ(a.get_text("text").to_string(), b.get_text("text").to_string());
  }
}

}  // namespace
}  // namespace vorn
