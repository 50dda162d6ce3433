#pragma once

// One commit of mixed edits for random histories: text typed or cut, a map
// key set and a list item pushed or removed, each chosen by the step `i`.
// The mix says how often the map and list move, so each test keeps the
// histories its tables were built over.

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace vorn::test_support
