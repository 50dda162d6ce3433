#pragma once

// The modules of one core in registration order, and the two dispatch
// tables built from their claims: marker -> owner over the reserved
// markers, content type -> owner.
//
// The registration order is the order of tick, restore and peer edges:
//   1. CoreControlRoutes, the receivers the core still holds itself
//      (control_dispatch.h);
//   2. the composer's modules, in the order given to ProtocolCore::create
//      (the handle's composer: ffi/kestrane_handle.cpp).
// The core's own restore families run before any module's, in the order of
// state_restore.cpp.

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/content_type.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/module.h"

namespace kestrane::protocol {

class ModuleRegistry {
 public:
  struct Route {
    Module* module = nullptr;
    std::string_view marker;
  };

  // Registers the module after those before it. Refused, with nothing
  // registered, when a claimed marker does not begin with a reserved marker
  // or was claimed before (by any module, itself included), or a content
  // type was claimed before, or a second module offers to own connection
  // requests, to carry frames for others, to be the sealer, to speak for
  // groups or group spaces, to own group controls, to be the document carrier or the
  // carried-transfer receiver, or a module offers to speak for chunk
  // messages without claiming the file_chunk content type.
  std::expected<void, ProtocolError> add(std::shared_ptr<Module> module);

  // The owner of marked content: the longest claimed marker the content
  // begins with, among the claims that take content carried that way.
  std::optional<Route> route(std::string_view content, bool sealed) const;
  Module* owner_of(core::ContentType type) const;
  // The module that owns connection requests (Module::connection_request_owner), or null.
  ConnectionRequestOwner* connection_request_owner() const { return connection_requests_; }
  // The file_chunk owner's word on chunk messages (Module::chunk_message_owner), or null.
  ChunkMessageOwner* chunk_message_owner() const { return chunk_messages_; }
  // The module that carries frames for others (Module::mesh_carrier), or null.
  MeshCarrier* mesh_carrier() const { return mesh_carrier_; }
  // The media path's carrier of data-layer bytes and their receiver, or null.
  DocumentCarrier* document_carrier() const { return document_carrier_; }
  CarriedTransferReceiver* carried_transfer_receiver() const { return carried_receiver_; }
  // The owner of one-to-one sessions (Module::sealer), or null.
  Sealer* sealer() const { return sealer_; }
  // Module::group_spaces and Module::group_space_owner, or null.
  GroupSpaces* group_spaces() const { return group_spaces_; }
  GroupSpaceOwner* group_space_owner() const { return group_space_owner_; }
  // Module::group_control_owner, or null.
  GroupControlOwner* group_control_owner() const { return group_controls_; }

  const std::vector<std::shared_ptr<Module>>& modules() const { return modules_; }

 private:
  struct Claim {
    std::string_view marker;
    Carriage carriage;
    Module* module;
  };

  std::vector<std::shared_ptr<Module>> modules_;
  std::vector<Claim> claims_;
  std::array<Module*, core::kContentTypeCount> content_owners_{};
  ConnectionRequestOwner* connection_requests_ = nullptr;
  ChunkMessageOwner* chunk_messages_ = nullptr;
  MeshCarrier* mesh_carrier_ = nullptr;
  Sealer* sealer_ = nullptr;
  GroupSpaces* group_spaces_ = nullptr;
  GroupSpaceOwner* group_space_owner_ = nullptr;
  GroupControlOwner* group_controls_ = nullptr;
  DocumentCarrier* document_carrier_ = nullptr;
  CarriedTransferReceiver* carried_receiver_ = nullptr;
};

}  // namespace kestrane::protocol
