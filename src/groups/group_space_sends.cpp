/*
 * Tracks, per sent frame, which copies are still out, and stores that as versioned JSON. A caller
 * first trims a frame with look, then drains take_replaced. After sealing anew it calls
 * sealed_again, which records the new copies together with the ones they replace, and drains
 * take_replaced once more. That order keeps the old ids on record until they are handed out for
 * retiring.
 */
#include "groups/group_space_sends.h"

#include <algorithm>
#include <utility>

#include "base/json_record.h"

namespace kestrane::groups {
namespace {

namespace json = base::json;

constexpr std::uint8_t kSendsVersion = 1;
// Positions match the case numbers in read, "replaced" (7) being its default.
constexpr json::Field kSendsFields[] = {{"version"}, {"order"},   {"group_id"}, {"epoch"},
                                        {"content"}, {"members"}, {"ids"},      {"replaced"}};
constexpr json::RecordLayout kSendsLayout{"struct GroupSpaceSend", kSendsFields};

}  // namespace

// The copies as the record keeps them: members and carrying ids side by side.
std::string GroupSpaceSends::Frame::write(std::uint64_t order) const {
  // Position pairs the two lists: copies {A, x} and {B, owed} become members [A, B] and ids [x,
  // ""]. The empty id must be written too, or later pairs would shift.
  std::vector<std::string> members, ids;
  for (const auto& c : copies) {
    members.push_back(c.member);
    ids.push_back(c.carrying_id);
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "version", kSendsVersion);
  json::write_member(w, "order", order);
  json::write_member(w, "group_id", group_id);
  json::write_member(w, "epoch", epoch);
  json::write_member(w, "content", content);
  json::write_member(w, "members", members);
  json::write_member(w, "ids", ids);
  json::write_member(w, "replaced", replaced);
  w.end_object();
  return out;
}

json::Result<KeptRead<GroupSpaceSends::Frame>> GroupSpaceSends::Frame::read(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<KeptRead<Frame>> {
    KeptRead<Frame> out;
    std::uint8_t version = 0;
    std::vector<std::string> members, ids;
    auto done = json::read_record(r, kSendsLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, version);
        case 1: return json::read_into(r, out.order);
        case 2: return json::read_into(r, out.record.group_id);
        case 3: return json::read_into(r, out.record.epoch);
        case 4: return json::read_into(r, out.record.content);
        case 5: return json::read_into(r, members);
        case 6: return json::read_into(r, ids);
        default: return json::read_into(r, out.record.replaced);
      }
    });
    if (!done) return std::unexpected(done.error());
    if (version != kSendsVersion) return std::unexpected(json::Error::custom("unknown version"));
    // The loop below indexes members by the positions of ids, so unequal lengths must be refused
    // first.
    if (members.size() != ids.size()) return std::unexpected(json::Error::custom("members and ids differ in length"));
    for (std::size_t i = 0; i < ids.size(); ++i)
      out.record.copies.push_back(Copy{std::move(members[i]), std::move(ids[i])});
    return out;
  });
}

std::size_t GroupSpaceSends::Frame::bytes() const {
  // Replaced ids count as well, so a frame just sealed again weighs more until they are taken.
  std::size_t n = group_id.size() + content.size();
  for (const auto& c : copies) n += c.member.size() + c.carrying_id.size();
  for (const auto& id : replaced) n += id.size();
  return n;
}

// Unlike the intake table, this does not stop at a frame already under the key; sealed_again
// relies on that to put its new version in place.
bool GroupSpaceSends::keep(const persistence::PersistContext& ctx, const std::string& key, Frame frame) {
  return frames_.keep(ctx, key, std::move(frame));
}

const GroupSpaceSends::Frame* GroupSpaceSends::look(const persistence::PersistContext& ctx, const std::string& key,
                                                    const std::function<bool(const std::string&)>& awaited) {
  // With ids a, b and an owed copy, and only b still awaited, b and the owed copy remain. The
  // trimming is not written here; after a restart the next look repeats it.
  frames_.change(key, [&](Frame& f) {
    std::erase_if(f.copies, [&](const Copy& c) { return !c.carrying_id.empty() && !awaited(c.carrying_id); });
  });
  const Frame* frame = frames_.find(key);
  // Returns null for an unknown key and the frame while copies remain. Owed copies count, so a
  // frame with nothing but those is not forgotten.
  if (!frame || !frame->copies.empty()) return frame;
  frames_.forget(ctx, key);
  return nullptr;
}

std::vector<std::string> GroupSpaceSends::take_replaced(const std::string& key) {
  std::vector<std::string> out;
  // The exchange empties the list, so a second call returns nothing until sealed_again fills it
  // anew.
  frames_.change(key, [&](Frame& f) { out = std::exchange(f.replaced, {}); });
  return out;
}

bool GroupSpaceSends::sealed_again(const persistence::PersistContext& ctx, const std::string& key,
                                   std::uint64_t epoch, std::vector<Copy> copies, std::vector<std::string> replaced) {
  const Frame* kept = frames_.find(key);
  // A forgotten frame is not brought back: false means either this or a failed write.
  if (!kept) return false;
  // Work on a copy, since kept points into the table that keep is about to change. Group and
  // content carry over, and the key stays the first send's id even when no current copy bears it.
  Frame frame = *kept;
  frame.epoch = epoch;
  frame.copies = std::move(copies);
  frame.replaced = std::move(replaced);
  return frames_.keep(ctx, key, std::move(frame));
}

std::vector<std::string> GroupSpaceSends::group_ids() const {
  std::vector<std::string> out;
  for (const std::string& key : frames_.keys()) {
    // No null check is needed: the key was just listed by the same table and nothing in the loop
    // removes entries.
    const std::string& group_id = frames_.find(key)->group_id;
    if (std::find(out.begin(), out.end(), group_id) == out.end()) out.push_back(group_id);
  }
  return out;
}

std::vector<std::string> GroupSpaceSends::keys_of(std::string_view group_id) const {
  std::vector<std::string> out;
  // The keys are returned as strings of their own, so a caller may forget frames while walking
  // them.
  for (std::string& key : frames_.keys())
    if (frames_.find(key)->group_id == group_id) out.push_back(std::move(key));
  return out;
}

}  // namespace kestrane::groups
