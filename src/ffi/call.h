#pragma once

// What every exported function shares: the call wrapper that turns any
// failure into a call status, the argument lifts and the result lowerings.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "ffi/buffer_codec.h"
#include "ffi/byte_buffer.h"
#include "ffi/ffi_error.h"
#include "ffi/object_handle.h"
#include "kestrane/kestrane.h"

namespace kestrane::ffi {

inline constexpr const char* kUnknownPanic = "Unknown panic!";

// An argument that could not be lifted; the text names it:
// "Failed to convert arg '<name>':", a line feed, then the reason.
class ArgLiftError : public std::runtime_error {
 public:
  ArgLiftError(std::string_view name, std::string_view reason);
};

// A string argument that is not UTF-8, top-level or anywhere inside a
// record, list or option: a value the host passed wrongly, so an export
// whose error type is `FfiError` reports it as `InvalidArgument` (code 1)
// carrying the lift text; any other export as a failed lift (code 2).
class ArgNotUtf8Error : public ArgLiftError {
 public:
  explicit ArgNotUtf8Error(std::string_view name);
  FfiError error() const { return FfiError::invalid_argument(what()); }
};

// Code 1 with the lowered error.
void write_error(KestraneCallStatus* status, const FfiError& error) noexcept;
// Code 2 with the failure's text as raw UTF-8.
void write_failure(KestraneCallStatus* status, std::string_view text) noexcept;

// Runs the body of an export: whatever escapes it becomes code 2 and the zero
// value; nothing ever unwinds into the host. `kReportsFfiError`: the export's
// error type is `FfiError`, so a refused argument is reported as one.
template <class R, bool kReportsFfiError = false, class F>
R call_export(KestraneCallStatus* status, F&& body) noexcept {
  try {
    return body();
  } catch (const ArgNotUtf8Error& e) {
    if constexpr (kReportsFfiError)
      write_error(status, e.error());
    else
      write_failure(status, e.what());
  } catch (const std::exception& e) {
    const std::string_view what = e.what();
    write_failure(status, what.empty() ? std::string_view(kUnknownPanic) : what);
  } catch (...) {
    write_failure(status, kUnknownPanic);
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

// Lifts: each names its argument in a refusal.
bool lift_bool(std::int8_t v, std::string_view name);
// A top-level string: the buffer's bytes as they stand; text that is not
// UTF-8 is refused with `ArgNotUtf8Error`.
std::string lift_string(const OwnedBuffer& buf, std::string_view name);

// A top-level `bytes` argument: a view of the host's buffer, which the call
// releases only when it returns. A body that keeps the bytes takes them as
// base::Bytes and copies them once, there.
struct BytesArg {
  base::ByteView view;
  operator base::ByteView() const { return view; }  // NOLINT(google-explicit-constructor)
  operator base::Bytes() const { return base::Bytes(view.begin(), view.end()); }  // NOLINT(google-explicit-constructor)
};
BytesArg lift_bytes(const OwnedBuffer& buf, std::string_view name);

template <class T>
T lift_value(const OwnedBuffer& buf, std::string_view name) {
  try {
    return read_exactly<T>(buf.view());
  } catch (const NotUtf8LiftError&) {
    throw ArgNotUtf8Error(name);
  } catch (const LiftError& e) {
    throw ArgLiftError(name, e.what());
  }
}

template <class T>
ObjectRef<T> lift_object(std::uint64_t handle, std::string_view name) {
  if (handle == 0) throw ArgLiftError(name, "null object handle");
  return ObjectRef<T>::adopt(handle);
}

// Lowerings into new buffers that become the host's.
inline KestraneByteBuffer lower_string(std::string_view s) { return buffer_from(s); }

// Written straight into the memory that becomes the host's.
template <class T>
KestraneByteBuffer lower_value(const T& v) {
  BufferWriter w;
  Codec<T>::write(w, v);
  return buffer_adopt(w);
}

}  // namespace kestrane::ffi
