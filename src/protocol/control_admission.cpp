/*
 * Exempts unreserved content and the two markers named here from admission; other reserved
 * prefixes need it.
 */
#include "protocol/control_admission.h"

#include "protocol_api/message/reserved_markers.h"

namespace kestrane::protocol {

bool exempt_from_admission(std::string_view content) {
  return !has_reserved_prefix(content) || content.starts_with(kMlsEncMarker) || content.starts_with(kGroupMsgMarker);
}

}  // namespace kestrane::protocol
