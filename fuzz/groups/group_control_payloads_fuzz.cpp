#include <cstddef>
#include <cstdint>
#include <string_view>

#include "groups/base64_payload.h"
#include "groups/group_control_payloads.h"
#include "groups/sealed_group_frames.h"
#include "protocol_api/message/sealed_group_frames.h"

namespace {

// A record that reads must write back to a text that reads to the same record.
template <class T>
void check_control_round_trip(std::string_view text) {
  auto p = T::from_json(text);
  if (!p) return;
  auto back = T::from_json(p->serialize());
  if (!back || !(*back == *p)) __builtin_trap();
}

// The same for a frame's sealed form behind its marker.
void check_sealed_round_trip(std::string_view marker, std::string_view text) {
  using kestrane::groups::SealedFrameRecord;
  auto p = SealedFrameRecord::from_json(marker, text);
  if (!p) return;
  auto back = SealedFrameRecord::from_json(marker, p->serialize(marker));
  if (!back || !(*back == *p)) __builtin_trap();
  if (!kestrane::protocol::group_frame_fully_sealed(p->content(marker))) __builtin_trap();
}

}  // namespace

// The first byte picks the reader; the rest is the frame text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace kestrane::groups;
  switch (data[0] % 11) {
    case 0: check_control_round_trip<GroupRenamePayload>(text); break;
    case 1: check_control_round_trip<GroupMlsCommitPayload>(text); break;
    case 2: check_control_round_trip<GroupMlsWelcomePayload>(text); break;
    case 3: check_control_round_trip<GroupMlsLeavePayload>(text); break;
    case 4: check_control_round_trip<GroupRoleChangePayload>(text); break;
    case 5: check_control_round_trip<GroupMemberRemovedPayload>(text); break;
    case 6: check_sealed_round_trip(kGroupCommitMarker, text); break;
    case 7: check_sealed_round_trip(kGroupWelcomeMarker, text); break;
    case 8: check_sealed_round_trip(kGroupRenameMarker, text); break;
    case 9: (void)kestrane::protocol::group_frame_fully_sealed(text); break;
    default: (void)decode_base64_payload(text); break;
  }
  return 0;
}
