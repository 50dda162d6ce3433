#pragma once

// Builds handles from a valid configuration record, and a host event
// callback table that forwards to a test's function.

#include <functional>
#include <memory>
#include <string>

#include "base/env.h"

#include "ffi/generated/kestrane_types.h"
#include "ffi/kestrane_handle.h"

namespace kestrane::ffi::testing {

// Internet only, encryption off, every other value plausible.
FfiConfig valid_config();

// Installs the process's EventCallback table; every host callback object calls
// `on_event` with its own handle and the text. Throwing from it fails the host call (code 2).
void set_event_handler(std::function<void(std::uint64_t, const std::string&)> on_event);

// A handle with MLS on file stores under `dir`, started, its Internet link
// up, and its local address. Throws what failed.
struct StartedHandle {
  ObjectRef<Kestrane> handle;
  std::string address;
};
StartedHandle start_mls_handle(const FfiConfig& config, const std::string& dir, std::shared_ptr<base::Env> env);

}  // namespace kestrane::ffi::testing
