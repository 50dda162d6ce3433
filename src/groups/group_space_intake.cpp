/*
 * Stores received frames as versioned JSON and finds them again by carrying id. Frame::write and
 * Frame::read are the two halves of the stored form, while keep and find work on the shared
 * frames_ table, where the first frame under an id wins.
 */
#include "groups/group_space_intake.h"

#include <utility>

#include "base/json_record.h"

namespace kestrane::groups {
namespace {

namespace json = base::json;

constexpr std::uint8_t kIntakeVersion = 1;
// The position here is the index read switches on, so "member" is case 3. A new field needs an
// entry here, a case in read and a line in write.
constexpr json::Field kIntakeFields[] = {{"version"}, {"order"}, {"group_id"}, {"member"}, {"frame"}};
constexpr json::RecordLayout kIntakeLayout{"struct GroupSpaceFrame", kIntakeFields};

}  // namespace

std::string GroupSpaceIntake::Frame::write(std::uint64_t order) const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "version", kIntakeVersion);
  json::write_member(w, "order", order);
  json::write_member(w, "group_id", group_id);
  json::write_member(w, "member", member);
  json::write_member(w, "frame", frame);
  w.end_object();
  return out;
}

json::Result<KeptRead<GroupSpaceIntake::Frame>> GroupSpaceIntake::Frame::read(std::string_view text) {
  // Declared outside the lambda because the check after read_whole still needs it.
  std::uint8_t version = 0;
  auto read = json::read_whole(text, [&](json::Reader& r) -> json::Result<KeptRead<Frame>> {
    KeptRead<Frame> out;
    auto done = json::read_record(r, kIntakeLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, version);
        case 1: return json::read_into(r, out.order);
        case 2: return json::read_into(r, out.record.group_id);
        case 3: return json::read_into(r, out.record.member);
        default: return json::read_into(r, out.record.frame);
      }
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
  // The version is judged once the whole text has read.
  if (read && version != kIntakeVersion) return std::unexpected(json::Error::custom("unknown version"));
  return read;
}

// Counts the three strings only, without the carrying id or the JSON around them: lengths 10, 20
// and 1000 give 1030.
std::size_t GroupSpaceIntake::Frame::bytes() const { return group_id.size() + member.size() + frame.size(); }

bool GroupSpaceIntake::keep(const persistence::PersistContext& ctx, const std::string& carrying_id, Frame frame) {
  // The frame first kept for a message stands: a copy brings nothing new.
  if (frames_.find(carrying_id)) return true;
  return frames_.keep(ctx, carrying_id, std::move(frame));
}

const GroupSpaceIntake::Frame* GroupSpaceIntake::find(std::string_view carrying_id, std::string_view group_id,
                                                      std::string_view member) const {
  const Frame* kept = frames_.find(carrying_id);
  // The id alone is not enough: the same id under another group or member gives null, just like an
  // unknown id. The returned pointer leads into the table, so use it before the table changes.
  if (!kept || kept->group_id != group_id || kept->member != member) return nullptr;
  return kept;
}

}  // namespace kestrane::groups
