#pragma once

// A group of three over the Internet road, each an MLS handle of its own:
// Alice created the group and is its only admin, Bob and Carol are members,
// and Mallory is outside it with an MLS stack of her own. The tests route
// every frame by hand, so they decide what reaches whom.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "attack_handles.h"
#include "base/base64.h"
#include "base/env.h"
#include "base/fake_env.h"
#include "core/message.h"
#include "ffi/kestrane_handle.h"
#include "groups/group_control_payloads.h"
#include "groups/group_message_payload.h"
#include "handle_fixture.h"
#include "mls/encrypted_message.h"
#include "session/encrypted_payload.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {

using GroupAttackParty = testing::AttackParty;

inline core::Message group_attack_decode(const base::Bytes& data) { return testing::decode_attack_frame(data); }

// How often `text` stands as an event's content in a host's drained events.
inline std::size_t content_count(const std::string& events, const std::string& text) {
  const std::string want = "\"content\":\"" + text + "\"";
  std::size_t n = 0;
  for (auto at = events.find(want); at != std::string::npos; at = events.find(want, at + 1)) ++n;
  return n;
}

// Every scene opens four handles' stores: on a memory file system.
inline kestrane::testing::ScratchDir group_scene_root(const std::string& prefix) {
  return kestrane::testing::ScratchDir(prefix, kestrane::testing::memory_temp_directory());
}

struct GroupAttackOptions {
  bool bob_enforces_commits = false;
  bool data_layer = false;
  // Rich messages at Bob, and at everyone else.
  bool rich_at_bob = false;
  bool rich_elsewhere = false;
  // Rich messages off at Carol whatever the rest have.
  bool plain_carol = false;
  // Every handle on one clock the test moves (advance_seconds), starting now.
  bool fake_clock = false;
  // As fake_clock, but each handle's wall clock is its own, so that one can be
  // set wrong (skew_wall) while the others keep time.
  bool own_clocks = false;
  bool enforce_freshness = false;
};

class GroupAttackScene : public testing::AttackHandles {
 public:
  GroupAttackScene(const std::filesystem::path& root, GroupAttackOptions options)
      : root_(root), enforce_freshness_(options.enforce_freshness) {
    if (options.fake_clock) clock_ = std::make_shared<base::FakeEnv>(env_.wall_clock_ms(), 70);
    if (options.own_clocks) {
      std::uint64_t seed = 70;
      for (GroupAttackParty* p : {&alice, &bob, &carol, &mallory})
        own_clocks_.insert_or_assign(p, std::make_shared<base::FakeEnv>(env_.wall_clock_ms(), seed++));
    }
    open(alice, "alice", false, false, options.data_layer, options.rich_elsewhere);
    open(bob, "bob", true, options.bob_enforces_commits, options.data_layer, options.rich_at_bob);
    open(carol, "carol", true, false, options.data_layer, options.rich_elsewhere && !options.plain_carol);
    open(mallory, "mallory", true, false, options.data_layer, options.rich_elsewhere);
    auto created = alice->create_group("friends");
    if (!created) throw std::runtime_error("create_group: " + created.error().display());
    group_id = created->group_id;
    for (GroupAttackParty* p : {&bob, &carol}) {
      if (!alice->send_presence_update(p->addr, PresenceStatus::Online)) throw std::runtime_error("presence");
      settle();
      if (auto invited = alice->invite_to_group(group_id, p->addr); !invited)
        throw std::runtime_error("invite: " + invited.error().display());
      settle();
    }
    for (GroupAttackParty* p : {&alice, &bob, &carol, &mallory}) drain(*p);
  }

  // Routes every queued frame to its recipient until nothing moves.
  void settle() {
    for (int round = 0; round < 8; ++round) {
      std::size_t moved = 0;
      for (GroupAttackParty* from : {&alice, &bob, &carol, &mallory}) {
        while (auto frame = (*from)->internet_get_next_message()) {
          (*from)->internet_confirm_sent(frame->message_id);
          for (GroupAttackParty* to : {&alice, &bob, &carol, &mallory})
            if (to->addr == frame->recipient) (void)(*to)->internet_message_received(from->addr, frame->data);
          ++moved;
        }
      }
      if (moved == 0) return;
    }
  }
  // The frames `from` queued for `to`, taken off the link; the rest are delivered.
  std::vector<core::Message> intercept(GroupAttackParty& from, GroupAttackParty& to) {
    std::vector<core::Message> taken;
    while (auto frame = from->internet_get_next_message()) {
      from->internet_confirm_sent(frame->message_id);
      if (frame->recipient == to.addr) {
        taken.push_back(testing::decode_attack_frame(frame->data));
        continue;
      }
      for (GroupAttackParty* other : {&alice, &bob, &carol, &mallory})
        if (other->addr == frame->recipient) (void)(*other)->internet_message_received(from.addr, frame->data);
    }
    return taken;
  }
  // The first intercepted frame to `to` whose content begins with `marker`.
  core::Message take(GroupAttackParty& from, GroupAttackParty& to, std::string_view marker) {
    for (auto& m : intercept(from, to))
      if (m.content.starts_with(marker)) return m;
    throw std::runtime_error("no frame behind " + std::string(marker));
  }

  // A control message from `sender` to `to`, signed under the sender's own
  // identity, as the sender's host hands it over.
  void feed_control(GroupAttackParty& sender, GroupAttackParty& to, std::string content) {
    core::Message m = control_message(sender.addr, to, std::move(content));
    sign_as(sender, m);
    feed(to, sender.addr, m);
  }
  // Content under a sender's name alone, unsigned and with no link peer, as
  // the Internet relay hands its own frames over.
  void feed_unsigned(const std::string& sender, GroupAttackParty& to, std::string content) {
    feed(to, "", control_message(sender, to, std::move(content)));
  }
  core::Message control_message(const std::string& sender, GroupAttackParty& to, std::string content) {
    return testing::attack_message(sender, to.addr, core::MessagePriority::High, std::move(content), env_);
  }

  // Alice invites Mallory; Bob's copy of the commit is taken off the link and
  // returned, so that Bob stays an epoch behind until it is fed to him.
  std::vector<core::Message> invite_mallory_holding_bobs_commit() { return invite_mallory_holding_commit_of(bob); }
  std::vector<core::Message> invite_mallory_holding_commit_of(GroupAttackParty& late) {
    if (!alice->send_presence_update(mallory.addr, PresenceStatus::Online)) throw std::runtime_error("presence");
    settle();
    if (auto invited = alice->invite_to_group(group_id, mallory.addr); !invited)
      throw std::runtime_error("invite: " + invited.error().display());
    std::vector<core::Message> held = intercept(alice, late);
    if (held.empty()) throw std::runtime_error("no commit for the late member");
    settle();
    return held;
  }

  // Frames enough to push an older id out of the party's seen set (it
  // keeps 5,000): unsigned relay notices, the cheapest it takes in.
  void flood_seen_set(GroupAttackParty& p, std::size_t frames = 6'000) {
    for (std::size_t i = 0; i < frames; ++i) feed_unsigned("relay", p, "__GROUP_ERROR__{\"reason\":\"busy\"}");
    drain(p);
  }
  // Moves the shared clock (fake_clock or own_clocks) and lets every handle tick.
  void advance_seconds(std::int64_t seconds) {
    if (!clock_ && own_clocks_.empty()) throw std::runtime_error("the scene runs on the real clock");
    if (clock_) clock_->advance_ms(seconds * 1000);
    for (auto& [party, clock] : own_clocks_) clock->advance_ms(seconds * 1000);
    for (GroupAttackParty* p : {&alice, &bob, &carol, &mallory})
      if (!(*p)->process()) throw std::runtime_error("process");
  }
  // Sets the party's wall clock `offset_ms` off the others' (own_clocks
  // only), as a wrong date or its correction would; its monotonic time runs on.
  void skew_wall(GroupAttackParty& p, std::int64_t offset_ms) {
    auto& clock = own_clocks_.at(&p);
    const std::int64_t right = own_clocks_.at(&mallory)->wall_clock_ms() - wall_offsets_[&mallory];
    wall_offsets_[&p] = offset_ms;
    clock->set_wall_clock_ms(right + offset_ms);
  }
  base::Env& clock_of(GroupAttackParty& p) { return *own_clocks_.at(&p); }
  // A group frame's MLS message, re-wrapped as one-to-one sealed content
  // from `sender` to `to`, as anyone who saw the frame could.
  core::Message rewrapped_as_one_to_one(GroupAttackParty& sender, GroupAttackParty& to, const core::Message& frame,
                                        mls::MlsMessageType type) {
    const std::string_view content = frame.content;
    const std::string key = "\"ciphertext\":\"";
    const auto at = content.find(key);
    if (at == std::string_view::npos) throw std::runtime_error("no ciphertext in the frame");
    const auto begin = at + key.size();
    auto bytes = base::base64_decode(content.substr(begin, content.find('"', begin) - begin));
    if (!bytes) throw std::runtime_error("undecodable ciphertext");
    const mls::EncryptedMessage e{group_id, type, epoch_of(to), std::move(*bytes), sender.addr,
                                  static_cast<std::uint64_t>(env_.wall_clock_ms())};
    return control_message(sender.addr, to,
                           std::string(session::kEncryptedMarker) + session::write_encrypted_message_json(e));
  }

  // The party's process stops and a new one opens on the same stores.
  void restart(GroupAttackParty& p) {
    const Opened args = opened_.at(&p);
    if (!p->stop() || !p->close_file_stores()) throw std::runtime_error("stop");
    p.handle.reset();
    open(p, args.name, args.key_exchange, args.enforce, args.data_layer, args.rich);
  }

  std::uint64_t epoch_of(GroupAttackParty& p) { return p->get_group_info(group_id).value().value().epoch; }
  std::size_t members_at(GroupAttackParty& p) { return p->get_group_info(group_id).value().value().members.size(); }
  bool holds_group(GroupAttackParty& p) {
    auto info = p->get_group_info(group_id);
    return info && info->has_value();
  }
  // One group message of `from`, delivered to everyone; Bob's host is told it once.
  bool reaches_bob(GroupAttackParty& from, const std::string& text) { return reaches(from, bob, text); }
  bool reaches(GroupAttackParty& from, GroupAttackParty& to, const std::string& text) {
    if (!from->send_group_message(group_id, text, std::nullopt, std::nullopt)) return false;
    settle();
    return content_count(drain(to), text) == 1;
  }

  // `from`'s next group message to `to`, handed over by the Internet relay
  // instead, as its `__GROUP_MSG__` notice carries it.
  void relay_group_copy(GroupAttackParty& from, GroupAttackParty& to) {
    const core::Message genuine = take(from, to, groups::kGroupMessageMarker);
    auto frame = groups::GroupMlsMessagePayload::from_json(
        std::string_view(genuine.content).substr(groups::kGroupMessageMarker.size()));
    if (!frame) throw std::runtime_error("a group message that does not read");
    const std::string id = frame->message_id.value_or(genuine.id.to_string());
    feed_unsigned("relay", to,
                  "__GROUP_MSG__{\"group_id\":\"" + group_id + "\",\"sender\":\"" + from.addr + "\",\"content\":\"" +
                      frame->ciphertext + "\",\"timestamp\":\"t\",\"message_id\":\"" + id + "\"}");
  }

  static std::string commit_frame(const std::string& group_id, groups::GroupCommitType type,
                                  const base::Bytes& ciphertext, std::uint64_t epoch,
                                  std::optional<std::string> affected = std::nullopt) {
    return std::string(groups::kGroupCommitMarker) +
           groups::GroupMlsCommitPayload{group_id, type, base::base64_encode(ciphertext), epoch, std::move(affected),
                                         {}, {}, {}}
               .serialize();
  }
  static std::string message_frame(const std::string& group_id, const base::Bytes& ciphertext, std::uint64_t epoch) {
    return std::string(groups::kGroupMessageMarker) +
           groups::GroupMlsMessagePayload{group_id, base::base64_encode(ciphertext), epoch, {}, {}, {}, {}}.serialize();
  }

  GroupAttackParty alice, bob, carol, mallory;
  std::string group_id;

 private:
  struct Opened {
    std::string name;
    bool key_exchange, enforce, data_layer, rich;
  };
  void open(GroupAttackParty& p, const std::string& name, bool key_exchange, bool enforce, bool data_layer,
            bool rich) {
    opened_.insert_or_assign(&p, Opened{name, key_exchange, enforce, data_layer, rich});
    FfiConfig c = testing::valid_config();
    c.data_layer_enabled = data_layer;
    c.rich_messages_enabled = rich;
    c.user_id = name;
    c.encryption_enabled = true;
    c.require_encryption = true;
    c.proactive_key_exchange = key_exchange;
    c.group_init_flag = enforce;
    c.enforce_control_freshness = enforce_freshness_;
    std::shared_ptr<base::Env> env = base::system_env();
    if (clock_) env = clock_;
    if (auto own = own_clocks_.find(&p); own != own_clocks_.end()) env = own->second;
    auto started = testing::start_mls_handle(c, (root_ / name).string(), std::move(env));
    p.addr = std::move(started.address);
    p.handle.emplace(std::move(started.handle));
  }

  std::filesystem::path root_;
  bool enforce_freshness_ = false;
  std::shared_ptr<base::FakeEnv> clock_;
  std::map<const GroupAttackParty*, std::shared_ptr<base::FakeEnv>> own_clocks_;
  std::map<const GroupAttackParty*, std::int64_t> wall_offsets_;
  std::map<const GroupAttackParty*, Opened> opened_;
};

}  // namespace kestrane::ffi
