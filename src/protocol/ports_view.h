#pragma once

// The ports modules offer one another, found through the module registry:
// the data layer's carriage over the media path and its receiver, what
// groups offer group spaces and the owner of group spaces; null when no
// module offers one. Over the registry, which outlives the view.

namespace kestrane::protocol {

class CarriedTransferReceiver;
class DocumentCarrier;
class GroupSpaceOwner;
class GroupSpaces;
class ModuleRegistry;

class PortsView {
 public:
  explicit PortsView(const ModuleRegistry& modules) : modules_(modules) {}
  PortsView(const PortsView&) = delete;
  PortsView& operator=(const PortsView&) = delete;

  DocumentCarrier* document_carrier() const;
  CarriedTransferReceiver* carried_transfer_receiver() const;
  GroupSpaces* group_spaces() const;
  GroupSpaceOwner* group_space_owner() const;

 private:
  const ModuleRegistry& modules_;
};

}  // namespace kestrane::protocol
