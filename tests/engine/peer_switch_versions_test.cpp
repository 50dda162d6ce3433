#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/fake_env.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

// An import beside local edits walks the local edits the kept trackers lack,
// then the remote change: the step that moves from one peer's change to the
// other's takes the version its change was built on, from the steps walked
// before it or from the DAG. That version is mostly not the last step's: a
// wrong one places the remote text elsewhere than a fresh replica does.

namespace vorn {
namespace {

struct SwitchStep {
  char who;  // 'a' or 'b' types and commits; 'x': b takes a's new changes; 'y': a takes b's
  std::uint64_t pos = 0;
  const char* ins = "";
};

TEST(PeerSwitchVersions, ImportsBesideLocalEditsMatchAFreshReplica) {
  // Each case starts with an import beside a local edit, which makes b's
  // kept trackers. Commits of one peer with no import between them join
  // one change.
  const std::vector<std::pair<const char*, std::vector<SwitchStep>>> cases = {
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
    auto type = [&](VornDoc& doc, std::uint64_t pos, const char* text) {
      TextHandler t = doc.get_text("text");
      ASSERT_LE(pos, t.len_unicode());
      ASSERT_TRUE(t.insert_unicode(pos, text));
      doc.commit();
    };
    auto b_takes = [&](std::size_t at) {
      auto update = a.export_updates(b.oplog_vv());
      ASSERT_TRUE(update);
      auto status = b.import(*update);
      ASSERT_TRUE(status) << status.error().display();
      auto all = b.export_updates({});
      ASSERT_TRUE(all);
      VornDoc fresh(9, env);
      ASSERT_TRUE(fresh.import(*all));
      EXPECT_EQ(b.get_text("text").to_string(), fresh.get_text("text").to_string()) << "step " << at;
    };
    type(a, 0, "12");
    type(b, 0, "xy");
    b_takes(0);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const SwitchStep& s = steps[i];
      if (s.who == 'x') {
        b_takes(i + 1);
      } else if (s.who == 'y') {
        auto update = b.export_updates(a.oplog_vv());
        ASSERT_TRUE(update);
        ASSERT_TRUE(a.import(*update));
      } else {
        type(s.who == 'a' ? a : b, s.pos, s.ins);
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
