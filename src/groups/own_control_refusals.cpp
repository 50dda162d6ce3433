/*
 * Turns a member's acknowledgement into a verdict on a control this device sent. The content's
 * marker gives the kind, the body after it the group, and the two timestamps whether the member
 * refused it; a refusal is then checked against the remembered ones so that it is reported once.
 */
#include "groups/own_control_refusals.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "groups/group_control_payloads.h"
#include "groups/sealed_group_frames.h"

namespace kestrane::groups {
namespace {

constexpr std::array<std::pair<std::string_view, GroupControlKind>, 3> kControlMarkers = {{
    {kGroupRenameMarker, GroupControlKind::Rename},
    {kGroupRoleChangeMarker, GroupControlKind::RoleChange},
    {kGroupLeaveMarker, GroupControlKind::Leave},
}};

// The group a control names: in the clear in its sealed form, else in its record.
std::optional<std::string> named_group(std::string_view marker, std::string_view body) {
  // The sealed form is tried first, since it names its group without being opened; a body that
  // does not parse as one is read as a plain record.
  if (auto sealed = SealedFrameRecord::from_json(marker, body)) return std::move(sealed->group_id);
  return control_record_group(marker, body);
}

}  // namespace

std::optional<OwnControlRefusals::Acknowledged> OwnControlRefusals::acknowledged(const core::Message& sent,
                                                                                std::int64_t acknowledged_at) {
  const std::string_view content = sent.content;
  const auto control = std::find_if(kControlMarkers.begin(), kControlMarkers.end(),
                                    [&](const auto& m) { return content.starts_with(m.first); });
  if (control == kControlMarkers.end()) return std::nullopt;
  std::optional<std::string> group_id = named_group(control->first, content.substr(control->first.size()));
  if (!group_id) return std::nullopt;
  Acknowledged out{std::move(*group_id), control->second, false};
  // The member judged the control by its clock no later than it stamped this.
  const bool refused = sent.timestamp > acknowledged_at &&
                       static_cast<std::uint64_t>(sent.timestamp) - static_cast<std::uint64_t>(acknowledged_at) >
                           ControlWatermarks::kMaxAheadMs;
  // A gap of exactly kMaxAheadMs is no refusal. The gap is taken unsigned, after the order check,
  // because a signed subtraction of far-apart stamps could overflow.
  if (!refused) return out;
  const std::size_t key = std::hash<std::string_view>{}(content);
  if (std::find(told_.begin(), told_.end(), key) != told_.end()) return out;
  // A repeat returns above without moving its key, so the control told of first is forgotten
  // first, however often it is acknowledged again.
  if (told_.size() >= kMaxTold) told_.pop_front();
  told_.push_back(key);
  out.refusal_to_tell = true;
  return out;
}

}  // namespace kestrane::groups
