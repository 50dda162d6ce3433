#pragma once

// One call into a host callback table: arguments lowered into buffers that
// become the host's, the outcome lifted from the status the host wrote.
// A host failure the method does not declare, or an answer that cannot be
// lifted, is an internal failure (CallbackFailure): it abandons the library
// operation that made the call.

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/panic.h"
#include "ffi/buffer_codec.h"
#include "ffi/byte_buffer.h"
#include "kestrane/kestrane.h"

namespace kestrane::ffi {

inline constexpr const char* kForeignPointerNotSet = "Foreign pointer not set.  This is likely a hostbind bug.";
inline constexpr const char* kUnexpectedCallbackError = "Callback interface method returned unexpected error";
inline constexpr const char* kCallbackFailurePrefix = "Callback interface failure: ";

class CallbackFailure : public Panic {
 public:
  explicit CallbackFailure(const std::string& message) : Panic(message) {}
};

// The registered table, or the failure of an interface never registered.
template <class Table>
const Table* callback_table(const Table* table) {
  if (table == nullptr) throw CallbackFailure(kForeignPointerNotSet);
  return table;
}

template <class Fn>
Fn callback_entry(Fn fn) {
  if (fn == nullptr) throw CallbackFailure(kForeignPointerNotSet);
  return fn;
}

class HostCall {
 public:
  HostCall() = default;
  ~HostCall();
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

  // Argument buffers; the host owns them once the call is made.
  KestraneByteBuffer lower_string(std::string_view s) { return buffer_from(s); }
  KestraneByteBuffer lower_bytes(base::ByteView b);

  KestraneByteBuffer* out_slot() { return &out_; }
  KestraneCallStatus* status() { return &status_; }

  // For methods that declare an error: true on code 1; code 2 and beyond
  // become a CallbackFailure carrying the host's text.
  bool failed_with_error();
  // For methods that declare none: code 1 and code 2 are CallbackFailures.
  void finish_without_error();

  template <class E>
  E lift_error() {
    return lift<E>(status_.error_buf);
  }
  template <class T>
  T lift_result() {
    return lift<T>(out_);
  }

 private:
  template <class T>
  T lift(const KestraneByteBuffer& buf) {
    try {
      validate_buffer(buf);
      return read_exactly<T>(buffer_view(buf));
    } catch (const LiftError& e) {
      throw CallbackFailure(e.what());
    }
  }
  std::string host_text() const;

  KestraneByteBuffer out_{0, 0, nullptr};
  KestraneCallStatus status_{0, {0, 0, nullptr}};
};

}  // namespace kestrane::ffi
