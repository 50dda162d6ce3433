#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "engine/common/container_id.h"
#include "engine/common/debug.h"
#include "engine/doc/counter_handler.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/movable_list_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/tree_handler.h"
#include "engine/doc/unknown_handler.h"

namespace vorn {

class EngineArena;
class VornDoc;

// The handler of one container, typed by its kind: attached (it names its
// container by its id and reaches its document) or detached (a container
// not yet in any document, whose copies share its own value). An
// unknown-kind handler is always attached. Handlers that values and deltas
// carry out of a document state have no document to reach: they only name
// their container.
class Handler {
 public:
  using Variant =
      std::variant<TextHandler, MapHandler, ListHandler, MovableListHandler, TreeHandler, CounterHandler, UnknownHandler>;

  template <class H>
    requires std::is_constructible_v<Variant, H>
  Handler(H h) : v_(std::move(h)) {}  // NOLINT: each typed handler converts

  // Bound to `id` in `doc` (its id registered in the document's arena), or
  // naming `id` alone without a document.
  static Handler attached(ContainerID id, VornDoc* doc);
  // A fresh detached container of a known kind.
  static Handler new_detached(ContainerType type);
  // Attached to a document's container, the id registered in the arena
  // first whether or not the state holds the container yet.
  static Handler new_attached(ContainerID id, EngineArena& arena, VornDoc* doc = nullptr);

  ContainerType kind() const;
  bool is_attached() const;
  // The registered id when attached; the placeholder id when detached.
  ContainerID id() const;
  VornDoc* doc() const;

  const Variant& variant() const { return v_; }
  template <class H>
  const H* get() const { return std::get_if<H>(&v_); }

 private:
  Variant v_;
};

// Text(TextHandler(..)), Map(MapHandler cid:..), ... as each kind prints.
void debug_fmt(DebugFmt& f, const Handler& h);

}  // namespace vorn
