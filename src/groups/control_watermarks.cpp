#include "groups/control_watermarks.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

namespace kestrane::groups {
namespace {

// Not "role:": that prefix is read as a legacy role entry.
constexpr std::string_view kWatermarkPrefix = "ctrl_at:";
constexpr std::string_view kWatermarkFloor = "ctrl_at:floor";

std::optional<std::uint64_t> watermark_value(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// User ids hold no ":", so the names do not collide.
std::string ControlWatermarks::entry_name(const GroupControlKey& key) {
  switch (key.kind) {
    case GroupControlKind::Rename: return std::string(kWatermarkPrefix) + "name:" + key.sender;
    case GroupControlKind::RoleChange: return std::string(kWatermarkPrefix) + "role:" + key.sender + ":" + key.target;
    case GroupControlKind::Leave: break;
  }
  return std::string(kWatermarkPrefix) + "leave:" + key.sender;
}

ControlWatermarks::Stamp ControlWatermarks::stamp_of(std::string_view name) const {
  auto it = custom_.find(std::string(name));
  if (it == custom_.end()) return {};
  // "<ms> <message id>", or "<ms>" alone; an entry that does not read holds
  // everything back rather than nothing.
  const std::string_view text = it->second;
  const auto space = text.find(' ');
  auto at = watermark_value(text.substr(0, space));
  if (!at) return Stamp{std::numeric_limits<std::uint64_t>::max(), {}};
  return Stamp{*at, space == std::string_view::npos ? std::string() : std::string(text.substr(space + 1))};
}

bool ControlWatermarks::Stamp::holds(std::string_view id) const {
  std::string_view rest = ids;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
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
  for (auto it = custom_.lower_bound(std::string(kWatermarkPrefix));
       it != custom_.end() && std::string_view(it->first).starts_with(kWatermarkPrefix); ++it)
    if (it->first != kWatermarkFloor) ++n;
  return n;
}

bool ControlWatermarks::is_newer(const GroupControlKey& key, std::uint64_t at, std::string_view message_id) const {
  if (at <= stamp_of(kWatermarkFloor).at) return false;
  const Stamp last = stamp_of(entry_name(key));
  if (at != last.at) return at > last.at;
  return !last.holds(message_id) && last.id_count() < kMaxIdsAtOnce;
}

bool ControlWatermarks::record(const GroupControlKey& key, std::uint64_t at, std::string_view message_id) {
  if (!is_newer(key, at, message_id)) return false;
  const std::string name = entry_name(key);
  const Stamp last = stamp_of(name);
  std::string ids(message_id);
  if (at == last.at && !last.ids.empty()) ids = last.ids + "," + ids;
  custom_[name] = std::to_string(at) + " " + ids;
  while (entry_count() > kMaxEntries) {
    auto oldest = custom_.end();
    std::uint64_t oldest_at = std::numeric_limits<std::uint64_t>::max();
    for (auto it = custom_.lower_bound(std::string(kWatermarkPrefix));
         it != custom_.end() && std::string_view(it->first).starts_with(kWatermarkPrefix); ++it) {
      if (it->first == kWatermarkFloor) continue;
      const std::uint64_t v = stamp_of(it->first).at;
      if (v < oldest_at) {
        oldest_at = v;
        oldest = it;
      }
    }
    custom_.erase(oldest);
    if (oldest_at > stamp_of(kWatermarkFloor).at) custom_[std::string(kWatermarkFloor)] = std::to_string(oldest_at);
  }
  return true;
}

}  // namespace kestrane::groups
