// A process killed with SIGKILL while it applies a peer's change, over the
// sealed file store: the next run gives the blob one more try, a second kill
// on the same blob quarantines it, and a kill after the change was stored
// is not taken for an interrupted apply at all; the same for a snapshot a
// replica that held nothing stores as it came.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/fake_env.h"
#include "base/log.h"
#include "data_store/versions.h"
#include "data_sync/data_sync_module.h"
#include "data_sync_maker.h"
#include "file_store/file_store_opening.h"
#include "file_store/store_fixture.h"
#include "protocol/protocol_fakes.h"
#include "testing/killed_child.h"
#include "testing/memory_stores.h"

namespace kestrane::data_sync {
namespace {

namespace fs = std::filesystem;

// Forwards to the file store and kills its own process, as kill -9 would,
// when the `nth` record of `kill_type` is about to be written.
class SelfKillingStore final : public protocol::ProtocolStateStorageProvider {
 public:
  SelfKillingStore(std::shared_ptr<protocol::ProtocolStateStorageProvider> inner, std::string kill_type, int nth)
      : inner_(std::move(inner)), kill_type_(std::move(kill_type)), left_(nth) {}
  protocol::StateResult<void> store(std::string_view type, std::string_view id, base::ByteView value) override {
    if (type == kill_type_ && --left_ == 0) ::raise(SIGKILL);
    return inner_->store(type, id, value);
  }
  protocol::StateResult<std::optional<base::Bytes>> load(std::string_view type, std::string_view id) override {
    return inner_->load(type, id);
  }
  protocol::StateResult<void> remove(std::string_view type, std::string_view id) override {
    return inner_->remove(type, id);
  }
  protocol::StateResult<std::vector<std::string>> list_keys(std::string_view type) override {
    return inner_->list_keys(type);
  }

 private:
  std::shared_ptr<protocol::ProtocolStateStorageProvider> inner_;
  std::string kill_type_;
  int left_;
};

protocol::ProtocolConfig killed_apply_config() {
  protocol::ProtocolConfig c = protocol::testing::valid_config();
  c.data.enabled = true;
  return c;
}

class KilledApplyTest : public file_store::testing::FileStoreTest {
 protected:
  void SetUp() override {
    auto stores = open();
    ASSERT_TRUE(stores);
    // The stores refuse state without an identity beside it.
    ASSERT_TRUE(stores->mls->store("identity", "self", base::Bytes{1}));
    peer_ctx_.state_provider = std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
    peer_ctx_.record_key = protocol::RecordKey{};
    peer_ctx_.env = env_.get();
  }

  // The peer "bob" writes `text` at the end of its document; the blob carries
  // what it holds past `since`.
  base::Bytes peer_change(std::string_view text, const base::Bytes& since) {
    auto before = peer_.text_value(peer_ctx_, "alice", "d", "t");
    EXPECT_TRUE(before);
    EXPECT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", static_cast<std::uint32_t>(before->size()), text));
    EXPECT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
    auto exported = peer_.find_entry("alice", "d")->handle->export_updates_since(since);
    return std::get<data_store::UpdateDelta>(*exported).bytes;
  }

  // The peer's document holding `text` only, as a whole snapshot.
  base::Bytes peer_snapshot(std::string_view text) {
    EXPECT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 0, text));
    EXPECT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
    return *peer_.export_raw(peer_ctx_, "alice", "d");
  }

  // One run of this device: the stores opened again, a fresh core and module.
  // With a kill type the run dies at the `nth` write of it.
  struct Run {
    std::shared_ptr<DataSyncModule> module;
    std::unique_ptr<protocol::testing::CoreFixture> fixture;
    file_store::FileStores stores;
    protocol::ModuleContext& ctx() { return fixture->core->owners().context; }
    data_store::DataContext data() { return module->data_context(); }
  };
  std::unique_ptr<Run> start_run(const std::string& kill_type, int nth = 1) {
    auto run = std::make_unique<Run>();
    auto stores = open();
    if (!stores) return nullptr;
    run->stores = std::move(*stores);
    std::shared_ptr<protocol::ProtocolStateStorageProvider> store = run->stores.state;
    if (!kill_type.empty()) store = std::make_shared<SelfKillingStore>(store, kill_type, nth);
    run->fixture = std::make_unique<protocol::testing::CoreFixture>(killed_apply_config(),
                                                                    testing::with_data_sync(run->module));
    protocol::RecordKey key{};
    key.fill(0x27);
    run->fixture->core->owners().installation.set_protocol_state_store(store, key);
    return run;
  }
  void apply(Run& run, const base::Bytes& blob) {
    run.module->handle_sync_frame("bob", "bob",
                                  write_sync_frame(DeltaBody{"d", base::base64_encode(blob)}));
  }

  // A child that applies the blobs in order and is killed at the `nth` write
  // of `kill_type`.
  void apply_killed(const std::vector<base::Bytes>& blobs, const std::string& kill_type, int nth = 1) {
    const kestrane::testing::ReportingChild child = kestrane::testing::fork_reporting_child([&](int fd) {
      ::close(fd);
      auto run = start_run(kill_type, nth);
      if (!run) _exit(2);
      for (const auto& blob : blobs) apply(*run, blob);
      _exit(0);  // the apply returned: nothing killed it
    });
    ASSERT_GE(child.pid, 0);
    ::close(child.from_child);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the apply was not cut short: " << status;
  }

  std::size_t logged(std::string_view message) const { return logs_.with_message(message).size(); }

  base::log::CaptureSink logs_;
  data_store::DataLayer peer_{true, env_};
  data_store::DataContext peer_ctx_;
  const base::Bytes empty_ = data_store::encode_version_vector({});
};

constexpr std::string_view kOneMoreTry =
    "A previous run did not survive applying a remote change; it gets one more try";
constexpr std::string_view kQuarantining = "A previous run did not survive applying a remote change; quarantining it";

TEST_F(KilledApplyTest, AKillDuringTheImportGivesTheBlobOneMoreTry) {
  const base::Bytes blob = peer_change("one", empty_);
  // Killed after the mark went to storage, before the change did.
  apply_killed({blob}, std::string(data_store::kDeltaKeyType));
  auto run = start_run("");
  ASSERT_TRUE(run);
  apply(*run, blob);
  EXPECT_EQ(logged(kOneMoreTry), 1u);
  EXPECT_EQ(logged(kQuarantining), 0u);
  EXPECT_EQ(logged("Refusing a quarantined blob"), 0u);
  EXPECT_EQ(*run->module->layer().text_value(run->data(), "bob", "d", "t"), "one");
}

TEST_F(KilledApplyTest, ASecondKillOnTheSameBlobQuarantinesIt) {
  const base::Bytes blob = peer_change("one", empty_);
  apply_killed({blob}, std::string(data_store::kDeltaKeyType));
  apply_killed({blob}, std::string(data_store::kDeltaKeyType));
  auto run = start_run("");
  ASSERT_TRUE(run);
  apply(*run, blob);
  EXPECT_EQ(logged(kQuarantining), 1u);
  EXPECT_EQ(logged("Refusing a quarantined blob"), 1u);
  EXPECT_EQ(*run->module->layer().text_value(run->data(), "bob", "d", "t"), "");
  // The document stays open to the peer's other blobs.
  const base::Bytes later = peer_change(" two", empty_);
  apply(*run, later);
  EXPECT_EQ(*run->module->layer().text_value(run->data(), "bob", "d", "t"), "one two");
}

TEST_F(KilledApplyTest, AKillAfterTheChangeWasStoredIsNoInterruption) {
  const base::Bytes first = peer_change("one", empty_);
  const base::Bytes second = peer_change(" two", empty_);
  // The first change is stored and its mark stays; the run dies writing the
  // mark of the second.
  apply_killed({first, second}, std::string(data_store::kSyncKeyType), 2);
  auto run = start_run("");
  ASSERT_TRUE(run);
  EXPECT_EQ(*run->module->layer().text_value(run->data(), "bob", "d", "t"), "one");
  apply(*run, second);
  EXPECT_EQ(logged(kOneMoreTry), 0u);
  EXPECT_EQ(logged(kQuarantining), 0u);
  EXPECT_EQ(*run->module->layer().text_value(run->data(), "bob", "d", "t"), "one two");
}

// A peer's snapshot taken by a replica that holds nothing is stored as it
// came, as one record, before its apply returns.
TEST_F(KilledApplyTest, ATakenSnapshotKilledWhileItIsStoredGetsOneMoreTry) {
  const base::Bytes snapshot = peer_snapshot("one");
  apply_killed({snapshot}, std::string(data_store::kDocsKeyType));
  auto run = start_run("");
  ASSERT_TRUE(run);
  EXPECT_EQ(*run->module->layer().text_value(run->data(), "bob", "d", "t"), "");
  apply(*run, snapshot);
  EXPECT_EQ(logged(kOneMoreTry), 1u);
  EXPECT_EQ(*run->module->layer().text_value(run->data(), "bob", "d", "t"), "one");
}

TEST_F(KilledApplyTest, ATakenSnapshotStoredBeforeAKillIsNoInterruption) {
  const base::Bytes snapshot = peer_snapshot("one");
  const base::Bytes later = peer_change(" two", empty_);
  apply_killed({snapshot, later}, std::string(data_store::kSyncKeyType), 2);
  auto run = start_run("");
  ASSERT_TRUE(run);
  EXPECT_EQ(*run->module->layer().text_value(run->data(), "bob", "d", "t"), "one");
  apply(*run, later);
  EXPECT_EQ(logged(kOneMoreTry), 0u);
  EXPECT_EQ(logged(kQuarantining), 0u);
  EXPECT_EQ(*run->module->layer().text_value(run->data(), "bob", "d", "t"), "one two");
}

}  // namespace
}  // namespace kestrane::data_sync
