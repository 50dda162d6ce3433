/*
 * Drives four op logs through random local commits and exchanged updates, then checks that they
 * end with the same history. In each round every replica commits, puts what is new since its last
 * export into the others' inboxes, and imports a shuffled part of its own, so changes can arrive
 * before those they depend on and get parked. Once the remaining bodies are delivered, the
 * versions noted along the way are queried on each replica and the answers compared as text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "oplog_fixture.h"

namespace vorn {
namespace {

using testing::LocalEdit;

struct Body {
  PeerID from;
  std::size_t round;
  kestrane::base::Bytes bytes;
};

// Positions are drawn blindly, not from the current length of the text or list.
LocalEdit random_edit(std::mt19937& rng, OpLog& log, PeerID peer, int step) {
  switch (rng() % 5) {
    case 0: return {LocalEdit::Kind::MapSet, "k" + std::to_string(rng() % 4), step, 0, 0};
    case 1: return {LocalEdit::Kind::TextInsert, std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 26)), 0,
                    static_cast<std::uint32_t>(rng() % 5), 0};
    case 2: {
      // The delete names one of the peer's own ops already in the log: with a next counter of 6 it
      // picks 0 to 5. A peer without ops gets 0, as a modulo by zero must not happen.
      Counter mine = log.vv().get(peer);
      return {LocalEdit::Kind::TextDelete, "", mine > 0 ? static_cast<std::int64_t>(rng() % mine) : 0,
              static_cast<std::uint32_t>(rng() % 4), (rng() % 2) ? 1 : -2};
    }
    case 3: return {LocalEdit::Kind::ListInsert, "", step * 10, static_cast<std::uint32_t>(rng() % 3),
                    static_cast<std::int64_t>(1 + rng() % 3)};
    default: return {LocalEdit::Kind::ListDelete, "", 0, static_cast<std::uint32_t>(rng() % 3), 1};
  }
}

// What the history answers about versions every replica holds must not
// depend on the order the replica took the changes in.
std::string history_answers(OpLog& log, const std::vector<VersionVector>& versions) {
  std::string out;
  ContainerIdx m = testing::root(log, "m", ContainerType::map());
  ContainerIdx t = testing::root(log, "t", ContainerType::text());
  for (std::size_t a = 0; a < versions.size(); ++a) {
    const VersionVector& va = versions[a];
    Frontiers fa = log.dag().vv_to_frontiers(va);
    {
      // The inner block ends the hold on the history cache before the log is walked below.
      auto cache = log.history_cache().lock();
      cache->ensure_for_checkout();
      // The ordered map lists the keys alphabetically, so the order in which the cache yields them
      // does not reach the output.
      std::map<std::string, std::string> values;
      for (auto& [k, v] : cache->for_checkout()->map.latest_values_at(m, va, log))
        values[std::string(k.as_str())] = fmt::format("{}@{}:{}", v.value ? debug_string(*v.value) : "deleted", v.peer,
                                                     v.lamport);
      for (auto& [k, v] : values) out += k + "=" + v + " ";
    }
    std::vector<std::string> text_ops;
    visit_container_ops(log, va, t, [&](const VersionVector& before, const RichOp& op) {
      text_ops.push_back(fmt::format("{}@{}+{} before {}", op.op.counter, op.peer, op.op.atom_len(),
                                     debug_string(before)));
    });
    std::sort(text_ops.begin(), text_ops.end());
    for (const std::string& s : text_ops) out += s + "\n";
    // Not every pair is tried: for a = 0, b takes 1, 4, 7 and so on.
    for (std::size_t b = a + 1; b < versions.size(); b += 3) {
      Frontiers fb = log.dag().vv_to_frontiers(versions[b]);
      auto [common, mode] = log.dag().find_common_ancestor(fa, fb);
      out += fmt::format("{} {} -> {} {}\n", a, b, debug_string(common), static_cast<int>(mode));
      auto it = log.iter_changes_causally(va, fa, versions[b], fb);
      // seen starts at the common ancestor and follows the walk. Each step must begin exactly
      // where seen ends for its peer, otherwise "gap" goes into the output. The end is capped at
      // the change's own end: a step up to 7 in a change ending at 5 moves seen to 5.
      VersionVector seen = it.common_ancestor_vv;
      std::vector<std::string> steps;
      while (auto step = it.iter.next()) {
        const Change& c = step->change.change();
        if (step->start != seen.get(c.id.peer)) out += "gap\n";
        seen.set(c.id.peer, std::min(c.ctr_end(), step->end));
        steps.push_back(fmt::format("{}@{}", step->start, c.id.peer));
      }
      // Sorting hides the order in which concurrent changes were walked; the gap check above has
      // already run in walking order.
      std::sort(steps.begin(), steps.end());
      for (const std::string& s : steps) out += s + " ";
      out += "\n";
    }
  }
  return out;
}

TEST(OpLogConvergence, FourReplicasExchangingBodiesInRandomOrder) {
  for (unsigned seed : {1u, 7u, 42u}) {
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<OpLog>> logs;
    for (int i = 0; i < 4; ++i) logs.push_back(std::make_unique<OpLog>(EngineArena()));
    // Two replicas keep their history cache current change by change, the
    // other two build it from the whole history at the end.
    for (int i : {0, 2}) logs[i]->history_cache().lock()->ensure_for_checkout();
    std::vector<VersionVector> sent(4);  // what each replica exported last
    std::vector<std::vector<Body>> inbox(4);
    std::vector<VersionVector> versions;  // every replica's version after each round
    int step = 0;
    bool parked_any = false;
    for (std::size_t round = 0; round < 8; ++round) {
      for (int i = 0; i < 4; ++i) {
        PeerID peer = 100 + i;
        int n = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < n; ++k) {
          std::vector<LocalEdit> edits;
          int ops = 1 + static_cast<int>(rng() % 3);
          for (int o = 0; o < ops; ++o) edits.push_back(random_edit(rng, *logs[i], peer, ++step));
          testing::commit(*logs[i], peer, edits, ++step);
        }
        // The export holds all the replica gained since its last one, other peers' imported
        // changes included. sent may move on only afterwards, or there would be nothing new to
        // export.
        auto body = testing::updates_from(*logs[i], sent[i]);
        sent[i] = logs[i]->vv();
        for (int j = 0; j < 4; ++j)
          if (j != i) inbox[j].push_back({peer, round, body});
      }
      // Each replica takes a random part of its inbox in random order; the
      // rest waits, so later bodies arrive before earlier ones.
      for (int j = 0; j < 4; ++j) {
        std::shuffle(inbox[j].begin(), inbox[j].end(), rng);
        std::vector<Body> held;
        for (Body& b : inbox[j]) {
          // About a third of the bodies stay behind for a later round.
          if (rng() % 3 == 0) {
            held.push_back(std::move(b));
            continue;
          }
          auto r = logs[j]->import_updates(b.bytes);
          ASSERT_TRUE(r.has_value()) << r.error().display();
          parked_any = parked_any || r->pending.has_value();
          logs[j]->discard_import_rollback();
        }
        inbox[j] = std::move(held);
        versions.push_back(logs[j]->vv());
      }
    }
    // With these bodies every replica has been given everything, so no change may still wait for a
    // dependency. The noted versions are queried only after this, as a replica may lack part of
    // them until then.
    for (int j = 0; j < 4; ++j) {
      for (Body& b : inbox[j]) {
        auto r = logs[j]->import_updates(b.bytes);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        logs[j]->discard_import_rollback();
      }
      EXPECT_TRUE(logs[j]->pending_changes().empty());
    }
    EXPECT_TRUE(parked_any) << "the schedule should park some changes";
    auto dump0 = testing::dump_history(*logs[0]);
    auto body0 = testing::updates_from(*logs[0], {});
    auto answers0 = history_answers(*logs[0], versions);
    // The other replicas have to match answers0, so checking replica 0 is enough: no walk skipped
    // or repeated ops, and the text visits did yield ops.
    EXPECT_EQ(answers0.find("gap"), std::string::npos);
    EXPECT_NE(answers0.find("before"), std::string::npos);
    for (int j = 1; j < 4; ++j) {
      EXPECT_EQ(logs[j]->vv(), logs[0]->vv()) << "seed " << seed;
      EXPECT_EQ(logs[j]->frontiers(), logs[0]->frontiers()) << "seed " << seed;
      EXPECT_EQ(testing::dump_history(*logs[j]), dump0) << "seed " << seed << " replica " << j;
      EXPECT_EQ(testing::updates_from(*logs[j], {}), body0) << "seed " << seed << " replica " << j;
      EXPECT_EQ(logs[j]->op_count(), logs[0]->op_count());
      EXPECT_EQ(history_answers(*logs[j], versions), answers0) << "seed " << seed << " replica " << j;
    }
  }
}

}  // namespace
}  // namespace vorn
