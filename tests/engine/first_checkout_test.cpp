// The first move back of a document just loaded from a snapshot, or just
// replayed from its updates, walks only the ops between the two versions and
// looks the content their deletes name up in the history. It must give the
// state and the events of a document whose trackers were fed the whole
// history, and its events must turn the state it left into the one it
// reached.

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "random_history.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

// Each event item on its own: how the differences are cut shows too.
std::string first_checkout_render(VornDoc& doc, const DocEvent& event) {
  const ContainerID text_id = doc.get_text("text").id(), list_id = doc.get_list("list").id();
  std::string out;
  for (const ContainerEvent& c : event.containers) {
    out += c.id == text_id ? "text:" : c.id == list_id ? "list:" : "other:";
    if (const auto* t = std::get_if<TextEventDelta>(&c.diff)) {
      for (const TextDeltaItem& item : t->iter()) {
        if (const auto* r = item.as_retain()) {
          out += " r" + std::to_string(r->len) + debug_string(r->attr);
        } else {
          const auto& rep = *item.as_replace();
          out += " +" + std::string(rep.value.as_str()) + debug_string(rep.attr) + "-" + std::to_string(rep.delete_);
        }
      }
    } else if (const auto* l = std::get_if<ListDelta>(&c.diff)) {
      for (const ListDeltaItem& item : l->iter()) {
        if (const auto* r = item.as_retain()) {
          out += " r" + std::to_string(r->len);
        } else {
          const auto& rep = *item.as_replace();
          out += " +[";
          for (std::size_t i = 0; i < rep.value.size(); ++i) out += debug_string(rep.value[i].to_value()) + ",";
          out += "]-" + std::to_string(rep.delete_);
        }
      }
    } else if (const auto* m = std::get_if<MapDelta>(&c.diff)) {
      for (const auto& [k, v] : m->updated)
        out += " " + std::string(k.as_str()) + "=" + (v.value ? debug_string(v.value->to_value()) : "none");
    } else {
      out += " ?";
    }
    out += ";";
  }
  return out;
}

// The text as the events alone rebuild it from where the move began.
std::string first_checkout_replay_text(VornDoc& doc, std::string text, const std::vector<DocEvent>& events) {
  const ContainerID text_id = doc.get_text("text").id();
  for (const DocEvent& e : events) {
    for (const ContainerEvent& c : e.containers) {
      const auto* d = c.id == text_id ? std::get_if<TextEventDelta>(&c.diff) : nullptr;
      if (!d) continue;
      std::string out;
      std::size_t at = 0;
      for (const TextDeltaItem& item : d->iter()) {
        if (const auto* r = item.as_retain()) {
          out += text.substr(at, r->len);
          at += r->len;
          continue;
        }
        const auto& rep = *item.as_replace();
        out += std::string(rep.value.as_str());
        at += rep.delete_;
      }
      if (at > text.size()) return "<events past the end>";
      text = out + text.substr(at);
    }
  }
  return text;
}

// The three root containers, map keys in order.
std::string first_checkout_value(VornDoc& doc) {
  std::string out = "text \"" + doc.get_text("text").to_string() + "\" list " +
                    debug_string(doc.get_list("list").get_value()) + " map {";
  MapHandler m = doc.get_map("map");
  for (int k = 0; k < 3; ++k)
    if (auto v = m.get_value("k" + std::to_string(k)); v && v->kind() != VornValue::Kind::Null)
      out += "k" + std::to_string(k) + ":" + debug_string(*v) + ",";
  return out + "}";
}

struct FirstCheckoutOutcome {
  std::string events;
  std::string value;
};

FirstCheckoutOutcome first_checkout_move(VornDoc& doc, const Frontiers& to) {
  FirstCheckoutOutcome out;
  doc.state().lock()->set_recording(true);
  (void)doc.drain_state_events();
  const std::string before = doc.get_text("text").to_string();
  auto ok = doc.checkout(to);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
  std::vector<DocEvent> events = doc.drain_state_events();
  for (const DocEvent& e : events) out.events += first_checkout_render(doc, e) + "\n";
  out.value = first_checkout_value(doc);
  EXPECT_EQ(first_checkout_replay_text(doc, before, events), doc.get_text("text").to_string());
  return out;
}

// Typing, pastes, backspace runs (reversed deletes), forward deletes and
// cuts over many earlier ops, with list pushes and removals and map writes.
void first_checkout_edit(VornDoc& doc, std::mt19937& rng) {
  TextHandler t = doc.get_text("text");
  ListHandler l = doc.get_list("list");
  const std::uint64_t len = t.len_unicode();
  switch (rng() % 6) {
    case 0:
    case 1: {
      std::string s(1 + rng() % 6, 'a');
      for (char& ch : s) ch = static_cast<char>('a' + rng() % 26);
      ASSERT_TRUE(t.insert_unicode(len == 0 ? 0 : rng() % (len + 1), s));
      break;
    }
    case 2:
      if (len > 0) {
        std::uint64_t p = 1 + rng() % len;
        for (std::uint64_t k = 0, n = 1 + rng() % 4; k < n && p > 0; ++k) ASSERT_TRUE(t.delete_unicode(--p, 1));
      }
      break;
    case 3:
      if (len > 0) {
        const std::uint64_t p = rng() % len;
        ASSERT_TRUE(t.delete_unicode(p, std::min<std::uint64_t>(len - p, 1 + rng() % 20)));
      }
      break;
    case 4:
      if (l.len() > 1 && rng() % 2 == 0) {
        ASSERT_TRUE(l.delete_(rng() % (l.len() - 1), 1 + rng() % 2));
      } else {
        ASSERT_TRUE(l.insert(rng() % (l.len() + 1), VornValue::from_i64(static_cast<std::int64_t>(rng() % 100))));
        ASSERT_TRUE(l.insert(l.len(), VornValue::from_i64(static_cast<std::int64_t>(rng() % 100))));
      }
      break;
    default:
      ASSERT_TRUE(doc.get_map("map").insert("k" + std::to_string(rng() % 3), VornValue::from_i64(rng() % 50)));
      break;
  }
  doc.commit();
}

struct FirstCheckoutCase {
  const char* name;
  std::uint32_t seed;
  int steps;
  bool mixed;  // the shared random history's edits, else the ones above
};

constexpr FirstCheckoutCase kFirstCheckoutCases[] = {
    {"cuts and backspaces, two or three peers", 3, 160, false},
    {"cuts and backspaces, other seed", 8, 160, false},
    {"mixed edits", 5, 120, true},
    {"mixed edits, other seed", 12, 120, true},
};

TEST(FirstCheckout, AfterLoadOrReplayMatchesKeptTrackers) {
  kestrane::base::FakeEnv env;
  for (const FirstCheckoutCase& c : kFirstCheckoutCases) {
    SCOPED_TRACE(c.name);
    test_support::RandomPeers h(c.seed, env);
    const test_support::EditMix mix{3, 3, 2, false};
    std::vector<std::pair<Frontiers, std::string>> seen;
    for (int i = 0; i < c.steps; ++i) {
      VornDoc& d = h.step(
          [](VornDoc& from, VornDoc& to) { ASSERT_TRUE(to.import(*from.export_updates(to.oplog_vv()))); },
          [&](VornDoc& doc, int n) {
            if (c.mixed) {
              test_support::mixed_edit(doc, n, mix);
            } else {
              first_checkout_edit(doc, h.rng);
            }
          });
      if (!d.oplog_frontiers().empty()) seen.emplace_back(d.oplog_frontiers(), first_checkout_value(d));
    }
    VornDoc all(90, env);
    for (auto& d : h.docs) ASSERT_TRUE(all.import(*d->export_updates({})));
    const Bytes snapshot = *all.export_snapshot();
    const Bytes updates = *all.export_updates({});
    for (std::size_t k = 0; k < seen.size(); k += 7) {
      const auto& [to, value] = seen[k];
      SCOPED_TRACE(debug_string(to));
      VornDoc loaded(91, env), replayed(92, env), kept(93, env);
      ASSERT_TRUE(loaded.import(snapshot));
      ASSERT_TRUE(replayed.import(updates));
      // Each peer's history on its own: their concurrent edits make the
      // import feed the trackers it keeps, which the move back then uses.
      for (auto& d : h.docs) ASSERT_TRUE(kept.import(*d->export_updates({})));
      const FirstCheckoutOutcome want = first_checkout_move(kept, to);
      EXPECT_EQ(want.value, value);
      for (VornDoc* doc : {&loaded, &replayed}) {
        const FirstCheckoutOutcome got = first_checkout_move(*doc, to);
        EXPECT_EQ(got.value, want.value);
        EXPECT_EQ(got.events, want.events);
      }
      // A second move, to another version, and back to the latest.
      const Frontiers& next = seen[(k * 5 + 3) % seen.size()].first;
      const FirstCheckoutOutcome want_next = first_checkout_move(kept, next);
      for (VornDoc* doc : {&loaded, &replayed}) {
        EXPECT_EQ(first_checkout_move(*doc, next).events, want_next.events);
        ASSERT_TRUE(doc->checkout_to_latest());
        EXPECT_EQ(first_checkout_value(*doc), first_checkout_value(all));
      }
    }
  }
}

}  // namespace
}  // namespace vorn
