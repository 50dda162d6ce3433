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

// An argument the host wrote wrongly: a top-level string that is not
// UTF-8, or a serialised value (record, list, option, map, enumeration,
// `bytes`) whose bytes do not follow its form. An export whose error type is
// `FfiError` reports it as `InvalidArgument` (code 1) carrying the lift
// text; any other export, having no error to report, as a failed lift
// (code 2). A buffer whose own fields are inconsistent, a refused handle and
// a plain flag byte other than 0 or 1 stay failed lifts everywhere.
class ArgValueError : public ArgLiftError {
 public:
  ArgValueError(std::string_view name, std::string_view reason);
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
  } catch (const ArgValueError& e) {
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
// UTF-8 is refused with `ArgValueError`.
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

// Runs a read of the argument `name`, naming it in a refusal: bytes that do
// not follow the value's form as `ArgValueError`, any other lift failure
// (the buffer's own fields) as `ArgLiftError`.
template <class F>
auto lift_read(std::string_view name, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const MalformedValueError& e) {
    throw ArgValueError(name, e.what());
  } catch (const LiftError& e) {
    throw ArgLiftError(name, e.what());
  }
}

template <class T>
T lift_value(const OwnedBuffer& buf, std::string_view name) {
  return lift_read(name, [&] { return read_exactly<T>(buf.view()); });
}

// A handle the table refuses, reported as a failed lift of the argument
// `name`: "null object handle", "unknown or freed object handle", or the
// handle's type beside the one expected.
[[noreturn]] void refuse_handle(std::string_view name, std::uint64_t handle, HandleRefusal why,
                                const HandleType& expected);

// A method's receiver: takes the host's reference for the call. A refused
// handle is left as it was.
template <class T>
[[gnu::always_inline]] inline HandleCall<T> enter_object(std::uint64_t handle, std::string_view name) {
  const HandleTable::Entry e = handle_table().enter(handle, ObjectRef<T>::handle_type());
  if (e.refusal != HandleRefusal::None) refuse_handle(name, handle, e.refusal, ObjectRef<T>::handle_type());
  return HandleCall<T>(e.slot, static_cast<T*>(e.object));
}

// An object argument: the host's reference becomes the body's.
template <class T>
ObjectRef<T> lift_object(std::uint64_t handle, std::string_view name) {
  const HandleCall<T> call = enter_object<T>(handle, name);
  return ObjectRef<T>::share(call.get());
}

// clone_<object>: one more host reference, the same value back (0 stays 0).
template <class T>
[[gnu::always_inline]] inline std::uint64_t clone_handle(std::uint64_t handle) {
  if (handle == 0) return 0;
  if (HandleRefusal why = handle_table().clone(handle, ObjectRef<T>::handle_type()); why != HandleRefusal::None)
    refuse_handle("ptr", handle, why, ObjectRef<T>::handle_type());
  return handle;
}

// free_<object>: one host reference fewer (0 is ignored); the last one lets
// the object go.
template <class T>
void release_handle(std::uint64_t handle) {
  if (handle == 0) return;
  if (HandleRefusal why = handle_table().release(handle, ObjectRef<T>::handle_type()); why != HandleRefusal::None)
    refuse_handle("ptr", handle, why, ObjectRef<T>::handle_type());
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
