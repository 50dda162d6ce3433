/*
 * Keeps a bounded table of group-space frames in memory and mirrors it in the state store as JSON
 * records. Each frame gets a rising order number that is stored with it, so age survives a
 * restart. One map finds frames by carrying id, a second finds the oldest by order, and a byte
 * count follows both; the three must change together. A new frame is written, inserted and then
 * trimmed for, while a restore rebuilds everything from the store before trimming once.
 */
#include "groups/group_space_intake.h"

#include <utility>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/log.h"
#include "groups/group_time.h"
#include "persistence/persist_gate.h"
#include "persistence/record_catalogue.h"

namespace kestrane::groups {
namespace {

namespace json = base::json;

constexpr std::uint8_t kIntakeVersion = 1;
// The position of a name here is the index the reader's switch receives, so reordering this list
// means reordering the cases too.
constexpr json::Field kIntakeFields[] = {{"version"}, {"order"}, {"group_id"}, {"member"}, {"frame"}};
constexpr json::RecordLayout kIntakeLayout{"struct GroupSpaceFrame", kIntakeFields};

struct IntakeRecord {
  std::uint8_t version = kIntakeVersion;
  std::uint64_t order = 0;
  GroupSpaceIntake::Frame frame;
};

std::string write_intake_record(const IntakeRecord& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "version", r.version);
  json::write_member(w, "order", r.order);
  json::write_member(w, "group_id", r.frame.group_id);
  json::write_member(w, "member", r.frame.member);
  json::write_member(w, "frame", r.frame.frame);
  w.end_object();
  return out;
}

// Does not judge the version it reads; the restore does, and drops a record whose version differs.
json::Result<IntakeRecord> read_intake_record(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<IntakeRecord> {
    IntakeRecord out;
    auto done = json::read_record(r, kIntakeLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, out.version);
        case 1: return json::read_into(r, out.order);
        case 2: return json::read_into(r, out.frame.group_id);
        case 3: return json::read_into(r, out.frame.member);
        default: return json::read_into(r, out.frame.frame);
      }
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

// Counts text only, not the carrying id or map overhead: a 10-byte group id, a 20-byte member and
// a 1000-byte frame count as 1030.
std::size_t bytes_of(const GroupSpaceIntake::Frame& f) { return f.group_id.size() + f.member.size() + f.frame.size(); }

}  // namespace

bool GroupSpaceIntake::keep(const persistence::PersistContext& ctx, const std::string& carrying_id, Frame frame) {
  // The first frame under an id stays; a repeat neither replaces it nor uses up an order number.
  if (frames_.contains(carrying_id)) return true;
  // The order is spent even if the write then fails. Gaps do no harm, since orders are only
  // compared.
  IntakeRecord record{kIntakeVersion, next_order_++, std::move(frame)};
  bool written = false;
  if (ctx.state_store) {
    const std::string text = write_intake_record(record);
    auto stored = persistence::persist_protocol_state_record(ctx, *ctx.state_store, kGroupSpaceFramesKeyType,
                                                             carrying_id, base::as_bytes(text));
    written = stored.has_value();
    if (!stored)
      KLOG_WARN(kGroupMeshTarget, "Could not keep a group-space frame for its copies", {"msg_id", carrying_id},
                {"error", stored.error().display()});
  }
  insert(carrying_id, Kept{std::move(record.frame), record.order});
  trim(&ctx);
  return written;
}

const GroupSpaceIntake::Frame* GroupSpaceIntake::find(std::string_view carrying_id, std::string_view group_id,
                                                      std::string_view member) const {
  // A frame under another group or member looks the same as none. The pointer holds only until the
  // entry is erased, which a later keep or restore may do.
  auto it = frames_.find(carrying_id);
  if (it == frames_.end() || it->second.frame.group_id != group_id || it->second.frame.member != member) return nullptr;
  return &it->second.frame;
}

void GroupSpaceIntake::restore(const persistence::PersistContext& ctx, persistence::DeleteBudget* budget) {
  frames_.clear();
  by_order_.clear();
  bytes_ = 0;
  next_order_ = 0;
  if (!ctx.state_store) return;
  auto listed = ctx.state_store->list_keys(kGroupSpaceFramesKeyType);
  if (!listed) return;
  for (const std::string& id : *listed) {
    auto loaded = persistence::load_protocol_state_record(ctx, *ctx.state_store, kGroupSpaceFramesKeyType, id, budget);
    if (!loaded) continue;
    const auto* found = std::get_if<persistence::ReadFound>(&*loaded);
    if (!found) continue;
    auto record = read_intake_record(base::as_chars(found->value));
    if (!record || record->version != kIntakeVersion) {
      KLOG_WARN(persistence::kStorageLogTarget, "Dropping an unreadable group-space frame", {"msg_id", id},
                {"error", record ? std::string("unknown version") : record.error().display()});
      // With the budget spent the record stays in the store, and the next restore meets it again.
      if (persistence::DeleteBudget::try_spend(budget)) (void)ctx.state_store->remove(kGroupSpaceFramesKeyType, id);
      continue;
    }
    // Ends one above the highest order read, whatever the listing order: 4, 9, 7 gives 5, 10, 10.
    // New frames thus sort as newer than every restored one.
    if (record->order >= next_order_) next_order_ = record->order + 1;
    insert(id, Kept{std::move(record->frame), record->order});
  }
  trim(&ctx);
}

// Expects an id not yet in the table: keep has checked for it, and restore starts from an empty
// one. Replacing an entry here would leave its old order and bytes behind.
void GroupSpaceIntake::insert(std::string carrying_id, Kept kept) {
  // A record's order is its own: two that claim one keep the later read.
  if (auto clash = by_order_.find(kept.order); clash != by_order_.end()) {
    auto old = frames_.find(clash->second);
    bytes_ -= bytes_of(old->second.frame);
    frames_.erase(old);
    by_order_.erase(clash);
  }
  bytes_ += bytes_of(kept.frame);
  // Copies the id, which the next line moves away.
  by_order_.emplace(kept.order, carrying_id);
  frames_.insert_or_assign(std::move(carrying_id), std::move(kept));
}

void GroupSpaceIntake::trim(const persistence::PersistContext* ctx) {
  // A 257th frame pushes out one, but a large frame may push out several. A single frame above the
  // byte bound empties the table, itself included.
  while (!by_order_.empty() && (frames_.size() > kMaxFrames || bytes_ > kMaxBytes)) {
    auto oldest = by_order_.begin();
    auto it = frames_.find(oldest->second);
    bytes_ -= bytes_of(it->second.frame);
    // Nothing waits on it: lost, the record is trimmed again at the next start.
    if (ctx && ctx->state_store) (void)ctx->state_store->remove_unawaited(kGroupSpaceFramesKeyType, oldest->second);
    frames_.erase(it);
    // Goes last, because the store removal above still reads the id from this entry.
    by_order_.erase(oldest);
  }
}

}  // namespace kestrane::groups
