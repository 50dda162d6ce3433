#include "ffi/callback_call.h"

namespace kestrane::ffi {
namespace {

// Buffers the host hands back are released only when they are well formed:
// a malformed one cannot be told apart from memory the library never gave.
void release_returned(const KestraneByteBuffer& buf) {
  try {
    validate_buffer(buf);
    buffer_release(buf);
  } catch (const LiftError&) {
  }
}

}  // namespace

HostCall::~HostCall() {
  release_returned(out_);
  release_returned(status_.error_buf);
}

KestraneByteBuffer HostCall::lower_bytes(base::ByteView b) {
  BufferWriter w(4 + b.size());
  w.bytes(b);
  return buffer_adopt(w);
}

std::string HostCall::host_text() const {
  try {
    validate_buffer(status_.error_buf);
  } catch (const LiftError& e) {
    return e.what();
  }
  return std::string(base::as_chars(buffer_view(status_.error_buf)));
}

bool HostCall::failed_with_error() {
  if (status_.code == KESTRANE_CALL_SUCCESS) return false;
  if (status_.code == KESTRANE_CALL_ERROR) return true;
  throw CallbackFailure(host_text());
}

void HostCall::finish_without_error() {
  if (status_.code == KESTRANE_CALL_SUCCESS) return;
  if (status_.code == KESTRANE_CALL_ERROR) throw CallbackFailure(kUnexpectedCallbackError);
  throw CallbackFailure(kCallbackFailurePrefix + host_text());
}

}  // namespace kestrane::ffi
