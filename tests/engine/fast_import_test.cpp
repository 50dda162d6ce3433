#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fake_env.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

// A batch of new peers' whole histories that only writes plain values into
// root maps the document does not hold takes the fast path: its values and
// events are those of the walk over the history.

namespace vorn {
namespace {

std::string fast_import_map_events(VornDoc& doc) {
  std::string out;
  for (const DocEvent& e : doc.drain_state_events())
    for (const ContainerEvent& c : e.containers)
      if (const auto* m = std::get_if<MapDelta>(&c.diff)) {
        out += std::string(c.id.name().as_str()) + ":";
        for (const auto& [k, v] : m->updated)
          out += std::string(k.as_str()) + "=" + (v.value ? debug_string(v.value->to_value()) : "none") + ";";
      }
  return out;
}

TEST(FastImport, NewPeersRootMapsMatchTheWalk) {
  kestrane::base::FakeEnv env;
  // The document has a history of its own, concurrent with the batch.
  VornDoc doc(1, env);
  ASSERT_TRUE(doc.get_text("text").insert_unicode(0, "hello"));
  ASSERT_TRUE(doc.get_map("other").insert("x", VornValue::from_i64(1)));
  doc.commit();
  // Two new peers; the second writes over the first and deletes a key.
  VornDoc p5(5, env), p6(6, env);
  ASSERT_TRUE(p5.get_map("settings").insert("a", VornValue::from_i64(1)));
  ASSERT_TRUE(p5.get_map("settings").insert("b", VornValue::from_string("two")));
  p5.commit();
  ASSERT_TRUE(p5.get_map("prefs").insert("c", VornValue::from_bool(true)));
  p5.commit();
  auto from5 = p5.export_updates({});
  ASSERT_TRUE(from5);
  ASSERT_TRUE(p6.import(*from5));
  ASSERT_TRUE(p6.get_map("settings").insert("a", VornValue::from_i64(3)));
  ASSERT_TRUE(p6.get_map("settings").delete_("b"));
  p6.commit();
  auto batch = p6.export_updates({});
  ASSERT_TRUE(batch);

  doc.state().lock()->set_recording(true);
  auto status = doc.import(*batch);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->pending);
  EXPECT_EQ(fast_import_map_events(doc), "settings:a=I64(3);b=none;prefs:c=Bool(true);");

  // A fresh document walks the whole history of both sides.
  VornDoc walked(9, env);
  auto own = doc.export_updates({});
  ASSERT_TRUE(own);
  ASSERT_TRUE(walked.import(*own));
  EXPECT_EQ(debug_string(doc.get_deep_value()), debug_string(walked.get_deep_value()));
}

}  // namespace
}  // namespace vorn
