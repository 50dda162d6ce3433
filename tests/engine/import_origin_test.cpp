// An import marks the events it records with the origin it was given.

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

namespace vorn {
namespace {

// Whether the target already has content is a separate dimension from the blob's kind, so each
// kind is imported once into an empty document and once into one with content.
struct ImportOriginCase {
  const char* name;
  bool snapshot;
  bool target_has_content;
};

TEST(ImportOrigin, EventsOfAnImportCarryItsOrigin) {
  const ImportOriginCase cases[] = {
      {"updates into a document with content", false, true},
      {"updates into an empty document", false, false},
      {"snapshot loaded into an empty document", true, false},
      {"snapshot merged into a document with content", true, true},
  };
  kestrane::base::FakeEnv env;
  for (const ImportOriginCase& k : cases) {
    SCOPED_TRACE(k.name);
    VornDoc from(1, env), into(2, env);
    ASSERT_TRUE(from.get_text("text").insert_unicode(0, "hello"));
    ASSERT_TRUE(from.get_map("map").insert("k", VornValue::from_i64(1)));
    auto blob = k.snapshot ? from.export_snapshot() : from.export_updates({});
    ASSERT_TRUE(blob);
    // Recording must be on before the import, as the assertions read the events it leaves behind.
    into.state().lock()->set_recording(true);
    if (k.target_has_content) {
      ASSERT_TRUE(into.get_text("own").insert_unicode(0, "x"));
      into.commit();
      // Throws away the events of the target's own insert. Left in, they would be drained together
      // with the import's and fail the origin and trigger checks.
      into.drain_state_events();
    }
    auto r = into.import(*blob, InternalString("peer sync"));
    ASSERT_TRUE(r) << r.error().display();
    auto events = into.drain_state_events();
    // With no events the loop below would pass without checking anything.
    ASSERT_FALSE(events.empty());
    for (const DocEvent& e : events) {
      EXPECT_EQ(e.origin, "peer sync");
      EXPECT_EQ(e.trigger, EventTrigger::Import);
    }
    EXPECT_EQ(into.get_text("text").to_string(), "hello");
  }
}

}  // namespace
}  // namespace vorn
