#pragma once

#include "ffi/ffi_error.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::ffi {

// The FfiError a protocol error reaches the host as; the error is consumed.
FfiError from_protocol_error(protocol::ProtocolError error);
// The conversion of every send-type method: a transport failure reads
// "Failed to send message: " (SendFailed), everything else as above.
FfiError lower_send_error(protocol::ProtocolError error);
// "MLS error: " before a core failure's text, once: an MLS failure brings
// the MLS layer's own text, any other failure its whole display.
FfiError mls_error_by_text(const protocol::ProtocolError& error);

}  // namespace kestrane::ffi
