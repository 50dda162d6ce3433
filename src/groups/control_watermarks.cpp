/*
 * Decides whether a rename, role change or leave is newer than what was already taken, and keeps
 * the evidence as text entries in custom_. judge compares a control with the sender's floors and
 * then with the key's own entry. record repeats that judgement, writes the entry and evicts down
 * to the cap; each eviction leaves a floor for the sender, so old controls stay refused after
 * their key is gone. A separate entry holds the stamp this device last sent.
 */
#include "groups/control_watermarks.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

namespace kestrane::groups {
namespace {

// Not "role:": that prefix is read as a legacy role entry.
constexpr std::string_view kWatermarkPrefix = "ctrl_at:";
// These three prefixes mark the entries that count towards the cap. Floors and the sent stamp
// share the start ctrl_at: but are neither counted nor evicted.
constexpr std::string_view kRenamePrefix = "ctrl_at:name:";
constexpr std::string_view kRolePrefix = "ctrl_at:role:";
constexpr std::string_view kLeavePrefix = "ctrl_at:leave:";
// Written by earlier versions, for every sender at once; no longer raised.
constexpr std::string_view kGroupFloor = "ctrl_at:floor";
constexpr std::string_view kSenderFloorPrefix = "ctrl_at:floor:";
constexpr std::string_view kSentName = "ctrl_at:sent";

std::optional<std::uint64_t> watermark_value(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is not a digit, so the end is checked too: "12x"
  // is refused rather than read as 12. Empty and overflowing text fail through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The key entries, not the floors or what this device sent.
bool is_key_entry(std::string_view name) {
  return name.starts_with(kRenamePrefix) || name.starts_with(kRolePrefix) || name.starts_with(kLeavePrefix);
}

// Calls `f` with each key entry's place in `custom`.
template <class F>
void for_each_key_entry(std::map<std::string, std::string>& custom, F&& f) {
  // The map is sorted, so the names with this prefix lie together and the walk can stop at the
  // first other one. The callback must not erase the entry it is given, because the loop still
  // advances from it.
  for (auto it = custom.lower_bound(std::string(kWatermarkPrefix));
       it != custom.end() && std::string_view(it->first).starts_with(kWatermarkPrefix); ++it)
    if (is_key_entry(it->first)) f(it);
}

// The sender a key entry belongs to (user ids hold no ":").
std::string_view entry_sender(std::string_view name) {
  for (std::string_view prefix : {kRenamePrefix, kRolePrefix, kLeavePrefix}) {
    if (!name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    // "ctrl_at:role:u1:u2" gives u1; with no further colon the whole rest is the sender. The view
    // points into the key and ends with it.
    return name.substr(0, name.find(':'));
  }
  return {};
}

std::string sender_floor_name(std::string_view sender) { return std::string(kSenderFloorPrefix) + std::string(sender); }

// "<ms>", "<ms> <ids>" or "<ms> <ids> <epoch>".
std::string stamp_text(std::optional<std::uint64_t> epoch, std::uint64_t at, const std::string& ids) {
  std::string out = std::to_string(at);
  // An epoch without ids still needs the empty ids slot: time 500 and epoch 7 give "500  7" with
  // two spaces, so stamp_of finds the epoch after the second.
  if (!ids.empty() || epoch) out += " " + ids;
  if (epoch) out += " " + std::to_string(*epoch);
  return out;
}

}  // namespace

std::string_view group_control_name(GroupControlKind kind) {
  switch (kind) {
    case GroupControlKind::Rename: return "rename";
    case GroupControlKind::RoleChange: return "role_change";
    case GroupControlKind::Leave: break;
  }
  return "leave";
}

std::string ControlWatermarks::entry_name(const GroupControlKey& key) {
  switch (key.kind) {
    case GroupControlKind::Rename: return std::string(kRenamePrefix) + key.sender;
    // Role changes are tracked per sender and target, so a newer change for one member does not
    // supersede another member's.
    case GroupControlKind::RoleChange: return std::string(kRolePrefix) + key.sender + ":" + key.target;
    case GroupControlKind::Leave: break;
  }
  return std::string(kLeavePrefix) + key.sender;
}

std::optional<ControlWatermarks::Stamp> ControlWatermarks::stamp_of(std::string_view name, std::uint64_t now) const {
  auto it = custom_.find(std::string(name));
  if (it == custom_.end()) return std::nullopt;
  // An entry that does not read holds everything back rather than nothing.
  const Stamp unreadable{std::nullopt, std::numeric_limits<std::uint64_t>::max(), {}};
  std::string_view text = it->second;
  const auto first = text.find(' ');
  auto at = watermark_value(text.substr(0, first));
  // Returned before the check for times far ahead, which would otherwise discard this maximum time
  // and let controls through.
  if (!at) return unreadable;
  Stamp out{std::nullopt, *at, {}};
  if (first != std::string_view::npos) {
    text.remove_prefix(first + 1);
    const auto second = text.find(' ');
    out.ids = std::string(text.substr(0, second));
    if (second != std::string_view::npos) {
      out.epoch = watermark_value(text.substr(second + 1));
      if (!out.epoch) return unreadable;
    }
  }
  // Never taken now: what an earlier version stored from a clock far ahead.
  if (*at > now && *at - now > kMaxAheadMs) return std::nullopt;
  return out;
}

bool ControlWatermarks::Stamp::holds(std::string_view id) const {
  std::string_view rest = ids;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // Compares whole items, so m1 is not found in a list that holds only m12.
    if (rest.substr(0, comma) == id) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::size_t ControlWatermarks::Stamp::id_count() const {
  if (ids.empty()) return 0;
  return 1 + static_cast<std::size_t>(std::count(ids.begin(), ids.end(), ','));
}

std::size_t ControlWatermarks::entry_count() const {
  std::size_t n = 0;
  for_each_key_entry(custom_, [&](auto) { ++n; });
  return n;
}

namespace {

// How a control (epoch, at) stands to a stamp: epochs first when both name
// one, then the time; 0 when they are at the same time.
int compare_to_stamp(std::optional<std::uint64_t> epoch, std::uint64_t at, std::optional<std::uint64_t> stamp_epoch,
               std::uint64_t stamp_at) {
  // Epoch 5 at time 100 beats epoch 4 at time 900. If either side has no epoch, only the times
  // decide.
  if (epoch && stamp_epoch && *epoch != *stamp_epoch) return *epoch > *stamp_epoch ? 1 : -1;
  if (at != stamp_at) return at > stamp_at ? 1 : -1;
  return 0;
}

}  // namespace

ControlWatermarks::Verdict ControlWatermarks::judge(const GroupControlKey& key, std::uint64_t at,
                                                    std::optional<std::uint64_t> epoch, std::string_view message_id,
                                                    std::uint64_t now) const {
  // The first test keeps the unsigned subtraction from wrapping when the control is older than
  // now.
  if (at > now && at - now > kMaxAheadMs) return Verdict::StampedAhead;
  // Equality also loses here, because floors are written without ids and cannot tell a new message
  // from a repeat at the same time.
  for (const std::string& floor : {std::string(kGroupFloor), sender_floor_name(key.sender)})
    if (auto f = stamp_of(floor, now); f && compare_to_stamp(epoch, at, f->epoch, f->at) <= 0) return Verdict::Superseded;
  const std::optional<Stamp> last = stamp_of(entry_name(key), now);
  if (!last) return Verdict::Newer;
  const int order = compare_to_stamp(epoch, at, last->epoch, last->at);
  if (order != 0) return order > 0 ? Verdict::Newer : Verdict::Superseded;
  // Several controls may share one time: an id not seen yet passes until the stamp holds
  // kMaxIdsAtOnce ids, and a repeated one is superseded.
  const bool another = !last->holds(message_id) && last->id_count() < kMaxIdsAtOnce;
  return another ? Verdict::Newer : Verdict::Superseded;
}

bool ControlWatermarks::record(const GroupControlKey& key, std::uint64_t at, std::optional<std::uint64_t> epoch,
                               std::string_view message_id, std::uint64_t now) {
  if (judge(key, at, epoch, message_id, now) != Verdict::Newer) return false;
  const std::string name = entry_name(key);
  const std::optional<Stamp> last = stamp_of(name, now);
  std::string ids(message_id);
  // At the same time the ids add up, so m1 followed by m2 stores "m1,m2". A newer control starts a
  // fresh list.
  if (last && compare_to_stamp(epoch, at, last->epoch, last->at) == 0 && !last->ids.empty()) ids = last->ids + "," + ids;
  custom_[name] = stamp_text(epoch, at, ids);
  // May evict the entry just written if it is its sender's oldest; the result is still true, and
  // the raised floor refuses a repeat.
  evict_past_cap(now);
  return true;
}

void ControlWatermarks::evict_past_cap(std::uint64_t now) {
  // Each pass erases one key entry and adds at most a floor, which is not counted, so the loop
  // ends.
  while (entry_count() > kMaxEntries) {
    // The sender holding the most keys gives up its oldest.
    std::map<std::string_view, std::size_t> held;
    for_each_key_entry(custom_, [&](auto it) { ++held[entry_sender(it->first)]; });
    const auto most = std::max_element(held.begin(), held.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    // Copied because the view in held points into a map key that the erase below may destroy, and
    // the name is needed afterwards.
    const std::string sender(most->first);
    auto oldest = custom_.end();
    Stamp oldest_stamp{std::nullopt, std::numeric_limits<std::uint64_t>::max(), {}};
    for_each_key_entry(custom_, [&](auto it) {
      if (entry_sender(it->first) != sender) return;
      const Stamp s = stamp_of(it->first, now).value_or(Stamp{});
      // The first candidate is taken without comparing. An unreadable entry equals the starting
      // stamp, so comparison alone could leave oldest at end(), which must not be erased.
      if (oldest == custom_.end() || compare_to_stamp(s.epoch, s.at, oldest_stamp.epoch, oldest_stamp.at) < 0) {
        oldest = it;
        oldest_stamp = s;
      }
    });
    custom_.erase(oldest);
    const std::string floor = sender_floor_name(sender);
    const std::optional<Stamp> was = stamp_of(floor, now);
    // A floor only moves up: evicting a stamp of 300 raises a floor of 200 to 300 but leaves one
    // of 400, epochs being equal.
    if (!was || compare_to_stamp(oldest_stamp.epoch, oldest_stamp.at, was->epoch, was->at) > 0)
      custom_[floor] = stamp_text(oldest_stamp.epoch, oldest_stamp.at, {});
  }
}

bool ControlWatermarks::needs_fresh_epoch(std::uint64_t epoch, std::uint64_t now) const {
  // The maximum as now switches off the check for times far ahead, so a sent stamp counts even
  // after the clock was set far back.
  const std::optional<Stamp> sent = stamp_of(kSentName, std::numeric_limits<std::uint64_t>::max());
  // With 1000 sent in epoch 3, a clock at 990 in that epoch gives true, as a control stamped then
  // would compare as older than the last; at 1000 it gives false.
  return sent && sent->epoch == epoch && now < sent->at;
}

bool ControlWatermarks::note_sent(std::uint64_t epoch, std::uint64_t at) {
  const std::string text = stamp_text(epoch, at, {});
  auto it = custom_.find(std::string(kSentName));
  // False tells the caller that nothing changed. Any different stamp replaces the old one, even an
  // earlier one.
  if (it != custom_.end() && it->second == text) return false;
  custom_[std::string(kSentName)] = text;
  return true;
}

}  // namespace kestrane::groups
