#pragma once

// The group port over a module context: control frames go to the send road
// at high priority, group events become protocol events.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "groups/group_port.h"
#include "protocol/module_context.h"

namespace kestrane::groups {

class ContextGroupPort final : public GroupPort {
 public:
  explicit ContextGroupPort(protocol::ModuleContext& ctx) : ctx_(ctx) {}

  std::expected<void, std::string> send_group_control(const std::string& recipient, std::string content) override;
  // The largest frame any link takes in: a Welcome above it could never
  // reach the invitee.
  std::optional<std::size_t> max_content_bytes(const std::string& recipient) override;
  void emit(GroupEvent event) override;
  void emit_unauthorized_change(UnauthorizedChange change) override;
  void emit_unproven_leaf(const std::string& subject, std::string message) override;

 private:
  protocol::ModuleContext& ctx_;
};

// The protocol event a group event is told to the host as.
protocol::ProtocolEvent group_protocol_event(GroupEvent event);

}  // namespace kestrane::groups
