#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "engine/common/container_id.h"
#include "engine/common/debug.h"

namespace vorn {

class EngineArena;

// The handler of one container: attached (it names its container by its id
// and shares its document) or detached (a container not yet in any document;
// it shares its own state, so copies see the same edits). An unknown-kind
// handler is always attached. The typed handlers and their document come with
// the document API; this is what values and deltas carry of them.
class Handler {
 public:
  static Handler attached(ContainerID id, std::shared_ptr<void> doc) {
    ContainerType type = id.container_type();
    return Handler(type, std::move(id), std::move(doc));
  }
  static Handler detached(ContainerType type, std::shared_ptr<void> state);
  // Attached to a document's container, the id registered in the arena
  // first whether or not the state holds the container yet.
  static Handler new_attached(ContainerID id, EngineArena& arena, std::shared_ptr<void> doc = nullptr);

  ContainerType kind() const { return type_; }
  bool is_attached() const { return id_.has_value(); }
  // The registered id when attached; the placeholder id when detached.
  ContainerID id() const { return id_ ? *id_ : ContainerID::placeholder(type_); }
  const std::shared_ptr<void>& state() const { return state_; }

 private:
  Handler(ContainerType type, std::optional<ContainerID> id, std::shared_ptr<void> state)
      : type_(type), id_(std::move(id)), state_(std::move(state)) {}

  ContainerType type_;
  std::optional<ContainerID> id_;
  std::shared_ptr<void> state_;
};

// Text(TextHandler(..)), Map(MapHandler cid:..), ... as each kind prints.
void debug_fmt(DebugFmt& f, const Handler& h);

}  // namespace vorn
