/*
 * Runs the buffer exports through call_export, inside which a body reports bad input by throwing
 * LiftError, since the exports themselves are noexcept. Allocation, growth and release are left to
 * shared buffer helpers. The two future functions keep no state and bypass call_export: one
 * answers through the callback, the other writes a failure to the status.
 */
#include "ffi/service_exports.h"

#include <fmt/format.h>

#include "ffi/call.h"

namespace kestrane::ffi {
namespace {
constexpr std::int8_t kPollReady = 0;
}  // namespace

KestraneByteBuffer service_bytebuffer_alloc(std::uint64_t size, KestraneCallStatus* status) noexcept {
  return call_export<KestraneByteBuffer>(status, [&] { return buffer_alloc(size); });
}

KestraneByteBuffer service_bytebuffer_from_bytes(KestraneHostBytes bytes, KestraneCallStatus* status) noexcept {
  return call_export<KestraneByteBuffer>(status, [&] {
    // Has to precede the cast to size_t below, where a length of -1 would turn into the largest
    // size_t value.
    if (bytes.len < 0) throw LiftError("bytes length negative or overflowed");
    // Null with length 0 is a valid empty input and gives kEmptyBuffer; null with length 5 is
    // refused, as there is nothing to read.
    if (bytes.data == nullptr) {
      if (bytes.len != 0) throw LiftError("null HostBytes had non-zero length");
      return kEmptyBuffer;
    }
    return buffer_from(base::ByteView(bytes.data, static_cast<std::size_t>(bytes.len)));
  });
}

void service_bytebuffer_free(KestraneByteBuffer buf, KestraneCallStatus* status) noexcept {
  call_export<void>(status, [&] {
    validate_buffer(buf);
    buffer_release(buf);
  });
}

KestraneByteBuffer service_bytebuffer_reserve(KestraneByteBuffer buf, std::uint64_t additional,
                                              KestraneCallStatus* status) noexcept {
  return call_export<KestraneByteBuffer>(status, [&] { return buffer_reserve(buf, additional); });
}

void service_future_poll(std::uint64_t, KestraneFutureCallback callback, std::uint64_t callback_data) noexcept {
  // The callback runs inside this call, before poll returns, so the caller must not hold a lock
  // that the callback needs.
  if (callback != nullptr) callback(callback_data, kPollReady);
}

void service_future_complete(std::uint64_t future, KestraneCallStatus* status) noexcept {
  write_failure(status, fmt::format("no such future: {} (this interface returns none)", future));
}

}  // namespace kestrane::ffi
