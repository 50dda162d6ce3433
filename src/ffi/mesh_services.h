#pragma once

// The exported MeshServices object: one reference to the protocol handle and
// nothing else. Each method takes the handle's inner lock, calls the
// services module the handle wired into its core, and lowers the result;
// the rules all live in the module.

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "ffi/ffi_error.h"
#include "ffi/kestrane_handle.h"
#include "ffi/object_handle.h"

namespace kestrane::ffi {

class MeshServices {
 public:
  explicit MeshServices(ObjectRef<Kestrane> protocol) : protocol_(std::move(protocol)) {}

  static ObjectRef<MeshServices> construct_new(ObjectRef<Kestrane> protocol);

  std::expected<void, FfiError> register_service(std::string service_id, std::string version,
                                                 std::map<std::string, std::string> capabilities);
  std::expected<std::string, FfiError> discover_services(std::optional<std::string> service_id);
  std::expected<bool, FfiError> unregister_service(std::string service_id);
  std::expected<std::string, FfiError> send_service_request(std::string provider_peer_id, std::string service_id,
                                                            std::string method, std::string body);
  std::expected<std::string, FfiError> respond_to_service_request(std::string request_id,
                                                                  std::string requester_peer_id,
                                                                  std::string service_id, std::string status,
                                                                  std::string body);

 private:
  ObjectRef<Kestrane> protocol_;
};

}  // namespace kestrane::ffi
