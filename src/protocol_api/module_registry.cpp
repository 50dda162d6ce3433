/*
 * Registers modules and answers which one owns a given content marker or content type.
 * Registration runs in two phases: every claim and port is checked against what is already held,
 * and only then are the tables written, so a refusal changes nothing. Lookups read those tables
 * and hand out raw pointers, which stay valid because the registry shares ownership of each module
 * it lists.
 */
#include "protocol_api/module_registry.h"

#include <algorithm>
#include <string>

#include "protocol_api/message/reserved_markers.h"

namespace kestrane::protocol {
namespace {

bool claim_takes(Carriage claim, bool sealed) {
  if (claim == Carriage::Either) return true;
  return sealed ? claim == Carriage::Sealed : claim == Carriage::Plain;
}

ProtocolError module_registration_error(const Module& module, std::string_view what) {
  return ProtocolError::internal("Module " + std::string(module.name()) + " not registered: " + std::string(what));
}

}  // namespace

// The claim spans are read from the module once and used in both phases, so they must stay
// unchanged for the whole call. The marker text is kept as views, not copied, and must outlive the
// registry.
std::expected<void, ProtocolError> ModuleRegistry::add(std::shared_ptr<Module> module) {
  if (!module) return std::unexpected(ProtocolError::internal("Module not registered: none given"));
  const std::span<const MarkerClaim> markers = module->markers();
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const std::string_view marker = markers[i].marker;
    if (!has_reserved_prefix(marker))
      return std::unexpected(module_registration_error(*module, "marker " + std::string(marker) + " is not reserved"));
    bool taken = false;
    // Only identical text conflicts, so "__SVC_" and "__SVC_REQ__" can belong to different
    // modules. Carriage is not compared: one marker cannot be split between a plain and a sealed
    // owner.
    for (const Claim& c : claims_) taken = taken || c.marker == marker;
    for (std::size_t j = 0; j < i; ++j) taken = taken || markers[j].marker == marker;
    if (taken)
      return std::unexpected(module_registration_error(*module, "marker " + std::string(marker) + " is claimed already"));
  }
  const std::span<const core::ContentType> types = module->content_types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    const auto index = static_cast<std::size_t>(types[i]);
    // The range test comes first, so a type value beyond the table is refused without being used
    // as an index.
    bool taken = index >= content_owners_.size() || content_owners_[index] != nullptr;
    for (std::size_t j = 0; j < i; ++j) taken = taken || types[j] == types[i];
    if (taken)
      return std::unexpected(module_registration_error(
          *module, "content type " + std::string(core::content_type_name(types[i])) + " is claimed already"));
  }
  ConnectionRequestOwner* requests = module->connection_request_owner();
  if (requests && connection_requests_)
    return std::unexpected(module_registration_error(*module, "connection requests are owned already"));
  MeshCarrier* carrier = module->mesh_carrier();
  if (carrier && mesh_carrier_)
    return std::unexpected(module_registration_error(*module, "frames for others are carried already"));
  ChunkMessageOwner* chunks = module->chunk_message_owner();
  // No separate test for a second chunk owner is needed: it would have to claim FileChunk too, and
  // the content type loop above has already refused that.
  const bool claims_chunks = std::find(types.begin(), types.end(), core::ContentType::FileChunk) != types.end();
  if (chunks && !claims_chunks)
    return std::unexpected(module_registration_error(*module, "chunk messages are spoken for only by the file_chunk owner"));
  Sealer* sealer = module->sealer();
  if (sealer && sealer_) return std::unexpected(module_registration_error(*module, "a sealer is registered already"));
  DocumentCarrier* documents = module->document_carrier();
  if (documents && document_carrier_)
    return std::unexpected(module_registration_error(*module, "a document carrier is registered already"));
  CarriedTransferReceiver* receiver = module->carried_transfer_receiver();
  if (receiver && carried_receiver_)
    return std::unexpected(module_registration_error(*module, "a carried-transfer receiver is registered already"));
  GroupSpaces* spaces = module->group_spaces();
  if (spaces && group_spaces_)
    return std::unexpected(module_registration_error(*module, "groups are spoken for already"));
  GroupSpaceOwner* space_owner = module->group_space_owner();
  if (space_owner && group_space_owner_)
    return std::unexpected(module_registration_error(*module, "group spaces are owned already"));
  GroupControlOwner* controls = module->group_control_owner();
  if (controls && group_controls_)
    return std::unexpected(module_registration_error(*module, "group controls are owned already"));
  // From here on nothing is refused. A new check belongs above this line, or a failed call would
  // leave some ports already set.
  if (spaces) group_spaces_ = spaces;
  if (controls) group_controls_ = controls;
  if (space_owner) group_space_owner_ = space_owner;
  if (requests) connection_requests_ = requests;
  if (carrier) mesh_carrier_ = carrier;
  if (documents) document_carrier_ = documents;
  if (receiver) carried_receiver_ = receiver;
  if (chunks) chunk_messages_ = chunks;
  if (sealer) sealer_ = sealer;
  for (const MarkerClaim& m : markers) claims_.push_back({m.marker, m.carriage, module.get()});
  for (const core::ContentType t : types) content_owners_[static_cast<std::size_t>(t)] = module.get();
  // The move comes last because the claims and content owners above take their pointers from
  // `module`, which is empty afterwards.
  modules_.push_back(std::move(module));
  return {};
}

std::optional<ModuleRegistry::Route> ModuleRegistry::route(std::string_view content, bool sealed) const {
  std::optional<Route> best;
  for (const Claim& c : claims_) {
    if (!claim_takes(c.carriage, sealed) || !content.starts_with(c.marker)) continue;
    // For "__SVC_REQ__x", a claim on "__SVC_REQ__" (11 characters) beats one on "__SVC_" (6),
    // whichever was registered first. Equal lengths cannot compete, since two such prefixes of one
    // content would be the same marker. Claims of the wrong carriage were passed over before this,
    // so a shorter marker can win when the longer one does not take content carried this way.
    if (!best || c.marker.size() > best->marker.size()) best = Route{c.module, c.marker};
  }
  return best;
}

// Null means either that no module claimed the type or that its value lies outside the table.
Module* ModuleRegistry::owner_of(core::ContentType type) const {
  const auto index = static_cast<std::size_t>(type);
  return index < content_owners_.size() ? content_owners_[index] : nullptr;
}

}  // namespace kestrane::protocol
