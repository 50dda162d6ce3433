#pragma once

// The bodies of the service exports that belong to no object: buffer
// management and the pollable futures.

#include <cstdint>

#include "kestrane/kestrane.h"

namespace kestrane::ffi {

KestraneByteBuffer service_bytebuffer_alloc(std::uint64_t size, KestraneCallStatus* status) noexcept;
KestraneByteBuffer service_bytebuffer_from_bytes(KestraneHostBytes bytes, KestraneCallStatus* status) noexcept;
void service_bytebuffer_free(KestraneByteBuffer buf, KestraneCallStatus* status) noexcept;
KestraneByteBuffer service_bytebuffer_reserve(KestraneByteBuffer buf, std::uint64_t additional,
                                              KestraneCallStatus* status) noexcept;

// No function of the interface returns a future, so no future handle is
// valid: poll answers "ready" at once and complete reports the unknown handle.
void service_future_poll(std::uint64_t future, KestraneFutureCallback callback, std::uint64_t callback_data) noexcept;
void service_future_complete(std::uint64_t future, KestraneCallStatus* status) noexcept;

}  // namespace kestrane::ffi
