/*
 * Forwards host calls on mesh services to the services module owned by a shared handle. Each
 * exported method except the constructor wraps its module call in a lambda and hands it to one
 * helper, which takes the handle's inner lock, finds the module, runs the lambda and converts the
 * outcome. Failures come back as an FfiError value, whether they arise from locking, a missing
 * module or the call itself.
 */
#include "ffi/mesh_services.h"

#include <source_location>
#include <utility>

#include "ffi/protocol_error_mapping.h"
#include "services/services_module.h"

namespace kestrane::ffi {
namespace {

using ServicesCallError = protocol::ProtocolError;

// Runs the call on the handle's services module under the inner lock;
// `lower` turns a protocol error into the host's.
template <class T, class Call>
std::expected<T, FfiError> with_services(Kestrane& handle, Call&& call, FfiError (*lower)(protocol::ProtocolError),
                                         std::source_location site) {
  // The guard lives until the function returns, so the module lookup, the call and the error
  // conversion all happen under the lock. The site comes from the exported method, so the lock is
  // attributed to that method and not to this helper.
  auto inner = handle.lock_inner(site);
  if (!inner) return std::unexpected(std::move(inner.error()));
  services::ServicesModule* module = handle.mesh_services();
  if (module == nullptr) return std::unexpected(FfiError::internal("mesh services are not wired into this handle"));
  std::expected<T, ServicesCallError> result = call(*module);
  // This tests for an error, not for the value inside: when unregister_service yields false, the
  // result still counts as success and false reaches the host.
  if (!result) return std::unexpected(lower(std::move(result.error())));
  // An expected of void has no value to move out, so success is returned as an empty one.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace

ObjectRef<MeshServices> MeshServices::construct_new(ObjectRef<Kestrane> protocol) {
  return ObjectRef<MeshServices>::make(std::move(protocol));
}

std::expected<void, FfiError> MeshServices::register_service(std::string service_id, std::string version,
                                                             std::map<std::string, std::string> capabilities) {
  return with_services<void>(
      *protocol_,
      [&](services::ServicesModule& s) {
        // Moving out of the captured parameters is sound because the helper runs the lambda at
        // most once, before this method returns.
        return s.register_service({std::move(service_id), std::move(version), std::move(capabilities)});
      },
      from_protocol_error, std::source_location::current());
}

std::expected<std::string, FfiError> MeshServices::discover_services(std::optional<std::string> service_id) {
  return with_services<std::string>(
      *protocol_,
      [&](services::ServicesModule& s) { return s.discover_services(service_id); },
      from_protocol_error, std::source_location::current());
}

std::expected<bool, FfiError> MeshServices::unregister_service(std::string service_id) {
  return with_services<bool>(
      *protocol_,
      [&](services::ServicesModule& s) -> std::expected<bool, ServicesCallError> {
        return s.unregister_service(service_id);
      },
      from_protocol_error, std::source_location::current());
}

std::expected<std::string, FfiError> MeshServices::send_service_request(std::string provider_peer_id,
                                                                        std::string service_id, std::string method,
                                                                        std::string body) {
  // Uses lower_send_error, as respond_to_service_request does, where the other methods pass
  // from_protocol_error.
  return with_services<std::string>(
      *protocol_,
      [&](services::ServicesModule& s) {
        return s.send_service_request(provider_peer_id, service_id, method, body);
      },
      lower_send_error, std::source_location::current());
}

std::expected<std::string, FfiError> MeshServices::respond_to_service_request(std::string request_id,
                                                                              std::string requester_peer_id,
                                                                              std::string service_id,
                                                                              std::string status, std::string body) {
  return with_services<std::string>(
      *protocol_,
      [&](services::ServicesModule& s) {
        return s.respond_to_service_request(request_id, requester_peer_id, service_id, status, body);
      },
      lower_send_error, std::source_location::current());
}

}  // namespace kestrane::ffi
