#pragma once

// A real core's context with stand-ins for the sessions (which peers
// announced data capability; the key packages sent to probe the others) and
// for groups (one group, its roster as the test sets it; replication frames
// recorded, not sealed), around the data-sync module.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "base/log.h"
#include "data_sync/data_sync_module.h"
#include "data_sync_maker.h"
#include "protocol/protocol_fakes.h"
#include "protocol_api/ports/group_space_ports.h"
#include "testing/memory_stores.h"

namespace kestrane::data_sync::testing {

inline constexpr const char* kGroupSpaceSyncGroup = "group:6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";

// Announces every data version for the peers in `capable` (all but 6 for
// those also in `no_attachments`); records probes.
class GroupSpaceSyncSessions final : public protocol::testing::SessionsStub {
 public:
  bool announces_data_version(const std::string& peer, std::uint8_t version) override {
    return capable.contains(peer) && !(version == 6 && no_attachments.contains(peer));
  }
  void send_backfill_key_packages(const std::vector<std::string>& peers) override { probed.push_back(peers); }
  std::set<std::string> capable, no_attachments;
  std::vector<std::vector<std::string>> probed;
};

// One group, its roster as the test sets it; frames are recorded, not sealed.
class GroupSpaceSyncGroups final : public protocol::Module, public protocol::GroupSpaces {
 public:
  struct Frame {
    std::optional<std::string> member;
    std::string content;
  };
  std::string_view name() const override { return "groups"; }
  protocol::DispatchOutcome receive(const protocol::Inbound&) override {
    return protocol::DispatchOutcome::not_control();
  }
  protocol::GroupSpaces* group_spaces() override { return this; }
  std::optional<std::vector<std::string>> group_roster_for_data(const std::string& group_id) override {
    if (group_id != kGroupSpaceSyncGroup) return std::nullopt;
    return roster;
  }
  std::vector<std::string> groups_with_member(const std::string& member) override {
    for (const auto& m : roster)
      if (m == member) return {kGroupSpaceSyncGroup};
    return {};
  }
  bool is_verified_group_admin(const std::string&, const std::string&) override {
    return false;
  }
  std::expected<void, protocol::ProtocolError> send_replication_frame(const std::string&,
                                                                     const std::optional<std::string>& member,
                                                                     std::string_view content) override {
    frames.push_back(Frame{member, std::string(content)});
    return {};
  }
  std::vector<std::string> roster;
  std::vector<Frame> frames;
};

inline protocol::ProtocolConfig group_space_sync_config() {
  protocol::ProtocolConfig c = protocol::testing::valid_config();
  c.data.enabled = true;
  return c;
}

class GroupSpaceSyncTest : public ::testing::Test {
 protected:
  GroupSpaceSyncTest() {
    fixture_.log.clear();
    protocol::RecordKey key{};
    key.fill(3);
    fixture_.core->owners().installation.set_protocol_state_store(store_, key);
    groups_->roster = {ctx().peer_facts().local_user_id(), "bob", "carol"};
  }
  protocol::ModuleContext& ctx() { return fixture_.core->owners().context; }
  std::size_t logged(std::string_view message) const { return logs_.with_message(message).size(); }

  base::log::CaptureSink logs_;
  std::shared_ptr<DataSyncModule> module_;
  std::shared_ptr<GroupSpaceSyncSessions> sessions_ = std::make_shared<GroupSpaceSyncSessions>();
  std::shared_ptr<GroupSpaceSyncGroups> groups_ = std::make_shared<GroupSpaceSyncGroups>();
  protocol::testing::CoreFixture fixture_{group_space_sync_config(), with_data_sync(module_, {sessions_, groups_})};
  std::shared_ptr<kestrane::testing::MemoryProtocolStateStore> store_ =
      std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
};

}  // namespace kestrane::data_sync::testing
