#include <cstddef>
#include <cstdint>
#include <string_view>

#include "groups/base64_payload.h"
#include "groups/group_control_payloads.h"

namespace {

// A record that reads must write back to a text that reads to the same record.
template <class T>
void check_control_round_trip(std::string_view text) {
  auto p = T::from_json(text);
  if (!p) return;
  auto back = T::from_json(p->serialize());
  if (!back || !(*back == *p)) __builtin_trap();
}

}  // namespace

// The first byte picks the reader; the rest is the frame text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace kestrane::groups;
  switch (data[0] % 7) {
    case 0: check_control_round_trip<GroupRenamePayload>(text); break;
    case 1: check_control_round_trip<GroupMlsCommitPayload>(text); break;
    case 2: check_control_round_trip<GroupMlsWelcomePayload>(text); break;
    case 3: check_control_round_trip<GroupMlsLeavePayload>(text); break;
    case 4: check_control_round_trip<GroupRoleChangePayload>(text); break;
    case 5: check_control_round_trip<GroupMemberRemovedPayload>(text); break;
    default: (void)decode_base64_payload(text); break;
  }
  return 0;
}
