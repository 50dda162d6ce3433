// A group message that every member refuses, as one stamped by a device
// whose clock runs far ahead is refused where control freshness is
// enforced, ends with an outcome at its sender; two MLS handles over their
// Internet feeds on one test clock, the sender's wall clock set ahead.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "mls_pair.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {
namespace {

// The shared test clock seen through a wall clock that is off by `offset_ms`.
class RefusedGroupSkewedEnv final : public base::Env {
 public:
  explicit RefusedGroupSkewedEnv(std::shared_ptr<base::FakeEnv> clock) : clock_(std::move(clock)) {}
  std::int64_t wall_clock_ms() const override { return clock_->wall_clock_ms() + offset_ms.load(); }
  std::uint64_t monotonic_ns() const override { return clock_->monotonic_ns(); }
  void random_bytes(std::span<std::uint8_t> out) override { clock_->random_bytes(out); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t deadline_ns) override {
    return clock_->wait_until(cv, lock, deadline_ns);
  }
  std::atomic<std::int64_t> offset_ms{0};

 private:
  std::shared_ptr<base::FakeEnv> clock_;
};

struct RefusedGroupPair : testing::MlsPair {
  explicit RefusedGroupPair(const std::string& root) : root_(root) {
    open_alice();
    FfiConfig enforcing = config("bob");
    enforcing.enforce_control_freshness = true;
    open(bob, enforcing, root_ + "/bob", clock);
    auto created = alice->create_group("friends");
    if (!created) throw std::runtime_error("create_group");
    group_id = created->group_id;
    if (!alice->send_presence_update(bob.addr, PresenceStatus::Online)) throw std::runtime_error("presence");
    settle();
    if (!alice->invite_to_group(group_id, bob.addr)) throw std::runtime_error("invite");
    settle();
    drain(alice);
    drain(bob);
    alice.events.clear();
    bob.events.clear();
  }
  void open_alice() { open(alice, config("alice"), root_ + "/alice", alice_env); }
  void restart_alice() {
    if (!alice->stop() || !alice->close_file_stores()) throw std::runtime_error("stop");
    alice.handle.reset();
    open_alice();
  }
  void run(std::int64_t ms, std::int64_t step_ms) {
    for (std::int64_t t = 0; t < ms; t += step_ms) step(step_ms);
  }

  std::string root_;
  std::shared_ptr<RefusedGroupSkewedEnv> alice_env = std::make_shared<RefusedGroupSkewedEnv>(clock);
  std::string group_id;
};

TEST(DeliveryRefusedGroup, AGroupMessageEveryMemberRefusesEndsWithAnOutcomeAtItsSender) {
  struct Case {
    const char* name;
    bool corrected;  // the sender's clock is put right while the message waits
    bool restarted;  // and the sender restarts
  };
  const Case cases[] = {{"the clock still ahead", false, false},
                        {"the clock put right", true, false},
                        {"the clock put right and the sender restarted", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrane::testing::ScratchDir root("kestrane-ffi-refused-group", kestrane::testing::memory_temp_directory());
    RefusedGroupPair p(root.path().string());
    p.alice_env->offset_ms = 3 * 86'400'000ll;
    auto ids = p.alice->send_group_message(p.group_id, "from three days ahead", std::nullopt, std::nullopt);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 1u);
    p.run(60'000, 1'000);
    if (c.corrected) p.alice_env->offset_ms = 0;
    if (c.restarted) p.restart_alice();
    p.run(40 * 60'000, 10'000);
    EXPECT_EQ(p.bob.events.find("from three days ahead"), std::string::npos) << "refused, yet it reached Bob's host";
    const std::string outcome = "\"message_id\":\"" + ids->front() + "\"";
    const bool failed = p.alice.events.find("\"type\":\"message_failed\"," + outcome) != std::string::npos;
    const bool delivered = p.alice.events.find("\"type\":\"message_delivered\"," + outcome) != std::string::npos;
    EXPECT_TRUE(failed) << p.alice.events;
    EXPECT_FALSE(delivered);
  }
}

}  // namespace
}  // namespace kestrane::ffi
