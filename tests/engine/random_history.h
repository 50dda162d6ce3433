#pragma once

// What the random tables build their histories from: the peers of a seed and
// their steps, and one commit of mixed edits (text typed or cut, a map key
// set and a list item pushed or removed, each chosen by the step `i`). The
// mix says how often the map and list move, so each test keeps the histories
// its tables were built over.

#include <cstddef>
#include <cstdint>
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

namespace vorn::test_support {

struct EditMix {
  int map_every;       // a map key set on every n-th step
  int map_keys;        // keys "k0".."k{n-1}"
  int list_every;      // an item inserted on every n-th step not removing
  bool list_at_front;  // inserted at the front, or at a position from `i`
};

inline void mixed_edit(VornDoc& doc, int i, const EditMix& mix) {
  TextHandler t = doc.get_text("text");
  MapHandler m = doc.get_map("map");
  ListHandler l = doc.get_list("list");
  const auto step = static_cast<std::size_t>(i);
  if (i % 4 == 3 && t.len_unicode() > 2) {
    ASSERT_TRUE(t.delete_unicode(step % t.len_unicode(), 1));
  } else {
    ASSERT_TRUE(t.insert_unicode(step % (t.len_unicode() + 1), std::string(1, static_cast<char>('a' + i % 26))));
  }
  if (i % mix.map_every == 0) {
    ASSERT_TRUE(m.insert("k" + std::to_string(i % mix.map_keys), VornValue::from_i64(i)));
  }
  if (i % 5 == 4 && l.len() > 1) {
    ASSERT_TRUE(l.delete_(step % l.len(), 1));
  } else if (i % mix.list_every == 0) {
    ASSERT_TRUE(l.insert(mix.list_at_front ? 0 : step % (l.len() + 1), VornValue::from_i64(i)));
  }
  doc.commit();
}

// Two or three peers, as the seed says, with peer ids from 1, and the seed's
// random numbers.
struct RandomPeers {
  RandomPeers(std::uint32_t seed, kestrane::base::FakeEnv& env) : rng(seed), count(2 + seed % 2) {
    for (std::size_t p = 0; p < count; ++p) docs.push_back(std::make_unique<VornDoc>(p + 1, env));
  }

  // One step of a random history: a random peer takes another's changes
  // (`sync(from, to)`) one step in four, when the two differ, and otherwise
  // edits (`edit(doc, i)`). Returns the peer that took the step.
  template <class Sync, class Edit>
  VornDoc& step(Sync&& sync, Edit&& edit) {
    VornDoc& d = *docs[rng() % count];
    if (rng() % 4 == 0) {
      VornDoc& other = *docs[rng() % count];
      if (&other != &d) sync(other, d);
    } else {
      edit(d, static_cast<int>(rng() % 1000));
    }
    return d;
  }

  std::mt19937 rng;
  std::size_t count;
  std::vector<std::unique_ptr<VornDoc>> docs;
};

}  // namespace vorn::test_support
