#pragma once

// Builds handles from a valid configuration record, and a host event
// callback table that forwards to a test's function.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/env.h"

#include "ffi/generated/kestrane_types.h"
#include "ffi/kestrane_handle.h"

namespace kestrane::ffi::testing {

// Internet only, encryption off, every other value plausible.
FfiConfig valid_config();

// Sealed and queued until sessions, over Wi-Fi Direct alone, announcing its
// key package to neighbours as they show up.
FfiConfig sealed_wifi_direct_config(const std::string& user_id);

// A started handle of that configuration with MLS over file stores in
// `dir`, Wi-Fi Direct up; throws what fails.
ObjectRef<Kestrane> started_sealed_handle(const FfiConfig& config, const std::filesystem::path& dir);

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
