/*
 * Reports failed exported calls through the host's status and lifts incoming arguments into C++
 * values. A lift that refuses its argument throws an exception naming it, which call_export
 * catches and passes to write_error or write_failure. An error that cannot itself be lowered is
 * downgraded from the first to the second.
 */
#include "ffi/call.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/utf8.h"

namespace kestrane::ffi {
namespace {

std::string lift_text(std::string_view name, std::string_view reason) {
  std::string s = "Failed to convert arg '";
  s.append(name);
  s.append("':\n");
  s.append(reason);
  return s;
}

}  // namespace

ArgLiftError::ArgLiftError(std::string_view name, std::string_view reason)
    : std::runtime_error(lift_text(name, reason)) {}

ArgValueError::ArgValueError(std::string_view name, std::string_view reason) : ArgLiftError(name, reason) {}

void write_error(KestraneCallStatus* status, const FfiError& error) noexcept {
  if (status == nullptr) return;
  try {
    // Lowering may throw, so the code is set only once the buffer is stored; on a throw
    // write_failure fills in both.
    status->error_buf = buffer_from(error.lower());
    status->code = KESTRANE_CALL_ERROR;
  } catch (const std::exception& e) {
    // The error could not be lowered (its text is beyond the i32 range).
    write_failure(status, e.what());
  }
}

void write_failure(KestraneCallStatus* status, std::string_view text) noexcept {
  if (status == nullptr) return;
  try {
    status->error_buf = buffer_from(text);
  } catch (...) {
    // Not even the failure text can be allocated: there is nothing left to report with.
    std::abort();
  }
  status->code = KESTRANE_CALL_UNEXPECTED_ERROR;
}

bool lift_bool(std::int8_t v, std::string_view name) {
  if (v != 0 && v != 1) throw ArgLiftError(name, "unexpected byte for Boolean");
  return v == 1;
}

std::string lift_string(const OwnedBuffer& buf, std::string_view name) {
  const base::ByteView bytes = lift_read(name, [&] { return buf.view(); });
  std::string s(base::as_chars(bytes));
  if (!base::is_valid_utf8(s)) throw ArgValueError(name, kInvalidUtf8Reason);
  return s;
}

void refuse_handle(std::string_view name, std::uint64_t handle, HandleRefusal why, const HandleType& expected) {
  if (why == HandleRefusal::WrongType) {
    if (const HandleType* found = handle_table().type_of(handle))
      throw ArgLiftError(name, fmt::format("a {} handle where a {} is expected", found->name, expected.name));
    // No type is found for this handle, so there is none to name and the refusal uses the text for
    // an unknown handle.
    why = HandleRefusal::Unknown;
  }
  throw ArgLiftError(name, handle_refusal_text(why));
}

// Copies nothing: the result points into the memory buf owns, so buf must outlive it. Reading
// inside lift_read gives every refusal the argument's name.
BytesArg lift_bytes(const OwnedBuffer& buf, std::string_view name) {
  return lift_read(name, [&] {
    BufferReader r(buf.view());
    const base::ByteView bytes = r.bytes_view();
    r.finish();
    return BytesArg{bytes};
  });
}

}  // namespace kestrane::ffi
