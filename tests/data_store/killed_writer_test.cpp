// A writer that edits and flushes in a loop, killed at seeded moments: every
// edit whose flush returned is there when the document is opened again, and
// no stored record was lost or left unreadable.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "data_store/data_layer.h"
#include "file_store/file_store_opening.h"
#include "file_store/store_fixture.h"
#include "testing/killed_child.h"

namespace kestrane::data_store {
namespace {

constexpr int kKilledRounds = 30;
constexpr std::uint64_t kReady = ~std::uint64_t{0};

class KilledWriterTest : public file_store::testing::FileStoreTest {
 protected:
  DataContext context_for(const std::shared_ptr<protocol::ProtocolStateStorageProvider>& store) {
    DataContext ctx;
    ctx.state_provider = store;
    ctx.record_key = protocol::RecordKey{};
    ctx.record_key->fill(0x33);
    ctx.env = env_.get();
    return ctx;
  }

  // Edits from `next` on until killed; reports each edit once its flush returned.
  [[noreturn]] void run_writer(int report_fd, std::uint64_t next) {
    auto stores = open();
    if (!stores) _exit(2);
    std::shared_ptr<protocol::ProtocolStateStorageProvider> store = stores->state;
    DataLayer layer(true, env_);
    DataContext ctx = context_for(store);
    if (!layer.text_value(ctx, "team", "doc", "t")) _exit(7);
    const std::uint64_t ready = kReady;
    if (::write(report_fd, &ready, sizeof ready) != sizeof ready) _exit(8);
    for (;; ++next) {
      if (!layer.map_set(ctx, "team", "doc", "m", "k" + std::to_string(next),
                         DataValue::integer(static_cast<std::int64_t>(next))))
        _exit(3);
      if (!layer.text_insert(ctx, "team", "doc", "t", 0, "x")) _exit(4);
      if (!layer.flush_doc(ctx, "team", "doc")) _exit(5);
      if (::write(report_fd, &next, sizeof next) != sizeof next) _exit(6);
    }
  }
};

TEST_F(KilledWriterTest, EveryFlushedEditSurvivesAKill) {
  std::mt19937 gen(20261216);
  std::uint64_t next = 0;
  std::vector<std::uint64_t> confirmed;
  {
    // The stores refuse state without an identity beside it.
    auto stores = open();
    ASSERT_TRUE(stores);
    ASSERT_TRUE(stores->mls->store("identity", "self", base::Bytes{1}));
  }
  for (int round = 0; round < kKilledRounds; ++round) {
    const kestrane::testing::ReportingChild child =
        kestrane::testing::fork_reporting_child([&](int fd) { run_writer(fd, next); });
    ASSERT_GE(child.pid, 0);
    const int from_child = child.from_child;
    std::uint64_t ready = 0;
    ASSERT_EQ(::read(from_child, &ready, sizeof ready), static_cast<ssize_t>(sizeof ready)) << "round " << round;
    ASSERT_EQ(ready, kReady);
    std::uint64_t reported = 0;
    std::optional<std::uint64_t> last;
    // Every other round lets one flush land before the kill: on a loaded
    // machine a flush can take longer than the whole random wait, and the
    // kills must also fall between flushes, not only inside the first.
    if (round % 2 == 1) {
      ASSERT_EQ(::read(from_child, &reported, sizeof reported), static_cast<ssize_t>(sizeof reported))
          << "round " << round;
      last = reported;
      confirmed.push_back(reported);
    }
    const int status = kestrane::testing::kill_at_random(child.pid, gen, 40'000);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round << ": " << status;
    while (::read(from_child, &reported, sizeof reported) == sizeof reported) {
      last = reported;
      confirmed.push_back(reported);
    }
    ::close(from_child);

    auto stores = open();
    ASSERT_TRUE(stores) << stores.error().display();
    std::shared_ptr<protocol::ProtocolStateStorageProvider> store = stores->state;
    DataLayer layer(true, env_);
    DataContext ctx = context_for(store);
    // A flush opens the document, also one the kill left with nothing stored.
    ASSERT_TRUE(layer.flush_doc(ctx, "team", "doc"));
    auto text = layer.text_value(ctx, "team", "doc", "t");
    ASSERT_TRUE(text) << text.error().display();
    const DocEntry* entry = layer.find_entry("team", "doc");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->compaction_allowed) << "round " << round << ": a record was lost or unreadable";
    const std::uint64_t through = last ? *last + 1 : next;
    for (std::uint64_t i : confirmed) {
      auto v = layer.map_get(ctx, "team", "doc", "m", "k" + std::to_string(i));
      ASSERT_TRUE(v && *v) << "round " << round << " lost edit " << i;
    }
    EXPECT_GE(text->size(), confirmed.size());
    // The edit in flight may or may not have made it; go on after it.
    next = through + 1;
  }
  EXPECT_FALSE(confirmed.empty());
}

}  // namespace
}  // namespace kestrane::data_store
