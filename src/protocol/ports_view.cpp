/*
 * Answers each port lookup by asking the module registry at the moment of the call; nothing is
 * cached and a null passes straight through.
 */
#include "protocol/ports_view.h"

#include "protocol_api/module_registry.h"

namespace kestrane::protocol {

DocumentCarrier* PortsView::document_carrier() const { return modules_.document_carrier(); }

CarriedTransferReceiver* PortsView::carried_transfer_receiver() const { return modules_.carried_transfer_receiver(); }

GroupSpaces* PortsView::group_spaces() const { return modules_.group_spaces(); }

GroupSpaceOwner* PortsView::group_space_owner() const { return modules_.group_space_owner(); }

}  // namespace kestrane::protocol
