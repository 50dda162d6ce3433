#include "groups/group_space_sends.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/json_record.h"
#include "base/log.h"
#include "groups/group_time.h"
#include "persistence/persist_gate.h"
#include "persistence/record_catalogue.h"

namespace kestrane::groups {
namespace {

namespace json = base::json;

constexpr std::uint8_t kSendsVersion = 1;
constexpr json::Field kSendsFields[] = {{"version"}, {"order"},   {"group_id"}, {"epoch"},
                                        {"content"}, {"members"}, {"ids"},      {"replaced"}};
constexpr json::RecordLayout kSendsLayout{"struct GroupSpaceSend", kSendsFields};

// The copies as the record keeps them: members and carrying ids side by side.
struct SendsRecord {
  std::uint8_t version = kSendsVersion;
  std::uint64_t order = 0;
  GroupSpaceSends::Frame frame;
};

std::string write_sends_record(const SendsRecord& r) {
  std::vector<std::string> members, ids;
  for (const auto& c : r.frame.copies) {
    members.push_back(c.member);
    ids.push_back(c.carrying_id);
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "version", r.version);
  json::write_member(w, "order", r.order);
  json::write_member(w, "group_id", r.frame.group_id);
  json::write_member(w, "epoch", r.frame.epoch);
  json::write_member(w, "content", r.frame.content);
  json::write_member(w, "members", members);
  json::write_member(w, "ids", ids);
  json::write_member(w, "replaced", r.frame.replaced);
  w.end_object();
  return out;
}

json::Result<SendsRecord> read_sends_record(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<SendsRecord> {
    SendsRecord out;
    std::vector<std::string> members, ids;
    auto done = json::read_record(r, kSendsLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, out.version);
        case 1: return json::read_into(r, out.order);
        case 2: return json::read_into(r, out.frame.group_id);
        case 3: return json::read_into(r, out.frame.epoch);
        case 4: return json::read_into(r, out.frame.content);
        case 5: return json::read_into(r, members);
        case 6: return json::read_into(r, ids);
        default: return json::read_into(r, out.frame.replaced);
      }
    });
    if (!done) return std::unexpected(done.error());
    if (members.size() != ids.size()) return std::unexpected(json::Error::custom("members and ids differ in length"));
    for (std::size_t i = 0; i < ids.size(); ++i)
      out.frame.copies.push_back(GroupSpaceSends::Copy{std::move(members[i]), std::move(ids[i])});
    return out;
  });
}

std::size_t bytes_of(const GroupSpaceSends::Frame& f) {
  std::size_t n = f.group_id.size() + f.content.size();
  for (const auto& c : f.copies) n += c.member.size() + c.carrying_id.size();
  for (const auto& id : f.replaced) n += id.size();
  return n;
}

}  // namespace

bool GroupSpaceSends::write(const persistence::PersistContext& ctx, const std::string& key, const Kept& kept) const {
  if (!ctx.state_store) return false;
  const std::string text = write_sends_record(SendsRecord{kSendsVersion, kept.order, kept.frame});
  auto stored = persistence::persist_protocol_state_record(ctx, *ctx.state_store, kGroupSpaceSendsKeyType, key,
                                                           base::as_bytes(text));
  if (!stored)
    KLOG_WARN(kGroupMeshTarget, "Could not keep a group-space frame sent until its copies are acknowledged",
              {"msg_id", key}, {"error", stored.error().display()});
  return stored.has_value();
}

bool GroupSpaceSends::keep(const persistence::PersistContext& ctx, const std::string& key, Frame frame) {
  Kept kept{std::move(frame), next_order_++};
  const bool written = write(ctx, key, kept);
  insert(key, std::move(kept));
  trim(&ctx);
  return written;
}

const GroupSpaceSends::Frame* GroupSpaceSends::look(const persistence::PersistContext& ctx, const std::string& key,
                                                    const std::function<bool(const std::string&)>& awaited) {
  auto it = frames_.find(key);
  if (it == frames_.end()) return nullptr;
  Frame& frame = it->second.frame;
  const std::size_t before = bytes_of(frame);
  std::erase_if(frame.copies, [&](const Copy& c) { return !c.carrying_id.empty() && !awaited(c.carrying_id); });
  bytes_ -= before - bytes_of(frame);
  if (!frame.copies.empty()) return &frame;
  forget(ctx, key);
  return nullptr;
}

std::vector<std::string> GroupSpaceSends::take_replaced(const std::string& key) {
  auto it = frames_.find(key);
  if (it == frames_.end()) return {};
  std::vector<std::string> out = std::exchange(it->second.frame.replaced, {});
  for (const auto& id : out) bytes_ -= id.size();
  return out;
}

bool GroupSpaceSends::sealed_again(const persistence::PersistContext& ctx, const std::string& key,
                                   std::uint64_t epoch, std::vector<Copy> copies, std::vector<std::string> replaced) {
  auto it = frames_.find(key);
  if (it == frames_.end()) return false;
  Kept kept{it->second.frame, it->second.order};
  kept.frame.epoch = epoch;
  kept.frame.copies = std::move(copies);
  kept.frame.replaced = std::move(replaced);
  const bool written = write(ctx, key, kept);
  erase(it);
  insert(key, std::move(kept));
  trim(&ctx);
  return written;
}

void GroupSpaceSends::forget(const persistence::PersistContext& ctx, const std::string& key) {
  auto it = frames_.find(key);
  if (it == frames_.end()) return;
  erase(it);
  if (ctx.state_store) (void)ctx.state_store->remove_unawaited(kGroupSpaceSendsKeyType, key);
}

std::vector<std::string> GroupSpaceSends::group_ids() const {
  std::vector<std::string> out;
  for (const auto& [key, kept] : frames_)
    if (std::find(out.begin(), out.end(), kept.frame.group_id) == out.end()) out.push_back(kept.frame.group_id);
  return out;
}

std::vector<std::string> GroupSpaceSends::keys_of(std::string_view group_id) const {
  std::vector<std::string> out;
  for (const auto& [order, key] : by_order_)
    if (frames_.find(key)->second.frame.group_id == group_id) out.push_back(key);
  return out;
}

void GroupSpaceSends::restore(const persistence::PersistContext& ctx, persistence::DeleteBudget* budget) {
  frames_.clear();
  by_order_.clear();
  bytes_ = 0;
  next_order_ = 0;
  if (!ctx.state_store) return;
  auto listed = ctx.state_store->list_keys(kGroupSpaceSendsKeyType);
  if (!listed) return;
  for (const std::string& key : *listed) {
    auto loaded = persistence::load_protocol_state_record(ctx, *ctx.state_store, kGroupSpaceSendsKeyType, key, budget);
    if (!loaded) continue;
    const auto* found = std::get_if<persistence::ReadFound>(&*loaded);
    if (!found) continue;
    auto record = read_sends_record(base::as_chars(found->value));
    if (!record || record->version != kSendsVersion) {
      KLOG_WARN(persistence::kStorageLogTarget, "Dropping an unreadable group-space frame sent", {"msg_id", key},
                {"error", record ? std::string("unknown version") : record.error().display()});
      if (persistence::DeleteBudget::try_spend(budget)) (void)ctx.state_store->remove(kGroupSpaceSendsKeyType, key);
      continue;
    }
    if (record->order >= next_order_) next_order_ = record->order + 1;
    insert(key, Kept{std::move(record->frame), record->order});
  }
  trim(&ctx);
}

void GroupSpaceSends::insert(std::string key, Kept kept) {
  // A record's order is its own: two that claim one keep the later read.
  if (auto clash = by_order_.find(kept.order); clash != by_order_.end()) erase(frames_.find(clash->second));
  if (auto same = frames_.find(key); same != frames_.end()) erase(same);
  bytes_ += bytes_of(kept.frame);
  by_order_.emplace(kept.order, key);
  frames_.emplace(std::move(key), std::move(kept));
}

void GroupSpaceSends::erase(std::map<std::string, Kept, std::less<>>::iterator it) {
  bytes_ -= bytes_of(it->second.frame);
  by_order_.erase(it->second.order);
  frames_.erase(it);
}

void GroupSpaceSends::trim(const persistence::PersistContext* ctx) {
  while (!by_order_.empty() && (frames_.size() > kMaxFrames || bytes_ > kMaxBytes)) {
    const std::string oldest = by_order_.begin()->second;
    erase(frames_.find(oldest));
    // Nothing waits on it: lost, the record is trimmed again at the next start.
    if (ctx && ctx->state_store) (void)ctx->state_store->remove_unawaited(kGroupSpaceSendsKeyType, oldest);
  }
}

}  // namespace kestrane::groups
