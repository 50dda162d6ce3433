/*
 * Checks how a sender learns from an acknowledgement's time that a member refused its control. The
 * message content gives the group and the kind of control, and the gap between its signed time and
 * the acknowledgement shows whether it was refused. A memory of controls already told of then
 * decides whether this refusal is still news. That memory lives in the `OwnControlRefusals`
 * object, so the results of successive calls depend on their order.
 */
#include "groups/own_control_refusals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "groups/group_control_payloads.h"
#include "groups/group_message_payload.h"
#include "groups/sealed_group_frames.h"
#include "protocol/protocol_fakes.h"

namespace kestrane::groups {
namespace {

constexpr std::int64_t kSignedAt = 1'700'259'200'000;
// Taken from the watermark's own bound, so the rows on either side of the limit move along if it
// changes.
constexpr auto kLead = static_cast<std::int64_t>(ControlWatermarks::kMaxAheadMs);
const std::string kGroup = "group:0b0b5e52-8a47-4f0c-9a0e-1f2a3b4c5d6e";

// Messages start from the same `make_message(1)`, so content and signed time are all that sets two
// of them apart.
core::Message control(std::string content, std::int64_t signed_at = kSignedAt) {
  core::Message m = protocol::testing::make_message(1);
  m.content = std::move(content);
  m.timestamp = signed_at;
  return m;
}

std::string plain_rename(const std::string& name) {
  return std::string(kGroupRenameMarker) + GroupRenamePayload{kGroup, name, "alice"}.serialize();
}

// The sealed rows use one record under different markers, so the kind of control has to come from
// the marker, and the group from the record outside the ciphertext.
std::string sealed(std::string_view marker, std::uint64_t epoch) {
  return SealedFrameRecord{kGroup, epoch, std::nullopt, "c2VhbGVk"}.content(marker);
}

// A member that stamps its acknowledgement more than 48 hours behind the
// control's own signed time dropped it as stamped ahead.
TEST(OwnControlRefusals, AnAcknowledgementStampedFarBehindTheControlShowsItRefused) {
  const struct {
    const char* name;
    std::string content;
    std::int64_t acknowledged_at;
    std::optional<GroupControlKind> control;  // none: not a control of a group
    bool refused;
  } rows[] = {
      {"taken at once", plain_rename("a"), kSignedAt, GroupControlKind::Rename, false},
      {"48 hours behind, as far as a member takes", plain_rename("a"), kSignedAt - kLead, GroupControlKind::Rename,
       false},
      {"a millisecond more", plain_rename("a"), kSignedAt - kLead - 1, GroupControlKind::Rename, true},
      {"stamped ahead of the control", plain_rename("a"), kSignedAt + 3 * kLead, GroupControlKind::Rename, false},
      {"sealed rename", sealed(kGroupRenameMarker, 4), kSignedAt - 2 * kLead, GroupControlKind::Rename, true},
      {"sealed role change", sealed(kGroupRoleChangeMarker, 4), kSignedAt - 2 * kLead, GroupControlKind::RoleChange,
       true},
      {"plain role change",
       std::string(kGroupRoleChangeMarker) + GroupRoleChangePayload{kGroup, "bob", GroupRole::Admin, "alice"}.serialize(),
       kSignedAt - 2 * kLead, GroupControlKind::RoleChange, true},
      {"leave", std::string(kGroupLeaveMarker) + GroupMlsLeavePayload{kGroup, "alice"}.serialize(),
       kSignedAt - 2 * kLead, GroupControlKind::Leave, true},
      {"a commit is no control of its sender's", sealed(kGroupCommitMarker, 4), kSignedAt - 2 * kLead, std::nullopt,
       false},
      {"a direct message", "hello", kSignedAt - 2 * kLead, std::nullopt, false},
      {"a rename whose record does not read", std::string(kGroupRenameMarker) + "{\"new_name\":1}",
       kSignedAt - 2 * kLead, std::nullopt, false},
  };
  // Several rows reuse the same rename. With a shared object, a refusal told in one row would
  // silence the next, hence a fresh one per row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OwnControlRefusals refusals;
    const auto seen = refusals.acknowledged(control(row.content), row.acknowledged_at);
    // No value means the message is not a control to follow, which differs from a control that was
    // taken: that one has a value, with `refusal_to_tell` false.
    ASSERT_EQ(seen.has_value(), row.control.has_value());
    if (!seen) continue;
    EXPECT_EQ(seen->group_id, kGroup);
    EXPECT_EQ(seen->kind, *row.control);
    EXPECT_EQ(seen->refusal_to_tell, row.refused);
  }
}

// The copies to each member are one control: told of once, however many
// members refused it; another control is told of again, and past the
// memory's bound the oldest told of is forgotten.
TEST(OwnControlRefusals, EachControlIsToldOfOnce) {
  OwnControlRefusals refusals;
  const std::int64_t behind = kSignedAt - 2 * kLead;
  EXPECT_TRUE(refusals.acknowledged(control(plain_rename("a")), behind)->refusal_to_tell);
  // Bob's copy went a millisecond later.
  EXPECT_FALSE(refusals.acknowledged(control(plain_rename("a"), kSignedAt + 1), behind)->refusal_to_tell);
  // Same signed time as the first rename but another name, and it is told of: content makes it a
  // different control, while the millisecond above did not.
  EXPECT_TRUE(refusals.acknowledged(control(plain_rename("b")), behind)->refusal_to_tell);
  // One taken is nothing to tell, and is not remembered as told.
  EXPECT_FALSE(refusals.acknowledged(control(plain_rename("c")), kSignedAt)->refusal_to_tell);
  // The earlier acknowledgement of this rename was in time. Had it been remembered as told, this
  // refusal would be lost.
  EXPECT_TRUE(refusals.acknowledged(control(plain_rename("c")), behind)->refusal_to_tell);

  // Renames a, b and c are already remembered, so `kMaxTold` - 3 more fill the memory exactly
  // without pushing one out. Adding 3 to `i` avoids subtracting from an unsigned bound.
  for (std::size_t i = 0; i + 3 < OwnControlRefusals::kMaxTold; ++i)
    EXPECT_TRUE(refusals.acknowledged(control(plain_rename("n" + std::to_string(i))), behind)->refusal_to_tell);
  EXPECT_FALSE(refusals.acknowledged(control(plain_rename("a")), behind)->refusal_to_tell);
  // This one goes past the bound and pushes out a, the oldest. Asking about a just before did not
  // renew its place, which is why a is told of again next.
  EXPECT_TRUE(refusals.acknowledged(control(plain_rename("one more")), behind)->refusal_to_tell);
  EXPECT_TRUE(refusals.acknowledged(control(plain_rename("a")), behind)->refusal_to_tell);
}

}  // namespace
}  // namespace kestrane::groups
