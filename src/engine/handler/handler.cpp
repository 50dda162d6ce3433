/*
 * Builds the handler that fits a container's type and lets callers use it without knowing which
 * kind it is. The attached factories first register the id in an arena to get its index, then
 * choose the handler by the id's type. The accessors visit the alternative held in v_ and pass the
 * call on.
 */
#include "engine/handler/handler.h"

#include "engine/arena/engine_arena.h"
#include "engine/common/fault.h"
#include "engine/doc/vorn_doc.h"

namespace vorn {

namespace {

// The switch reads the kind before any case moves the id away. A kind with no handler of its own
// ends up in UnknownHandler, so an attached id gets a handler whatever its type.
Handler typed_handler(ContainerID id, VornDoc* doc, ContainerIdx idx) {
  using K = ContainerType::Kind;
  switch (id.container_type().kind()) {
    case K::Text: return TextHandler(doc, std::move(id), idx);
    case K::Map: return MapHandler(doc, std::move(id), idx);
    case K::List: return ListHandler(doc, std::move(id), idx);
    case K::MovableList: return MovableListHandler(doc, std::move(id), idx);
    case K::Tree: return TreeHandler(doc, std::move(id), idx);
    case K::Counter: return CounterHandler(doc, std::move(id), idx);
    case K::Unknown: break;
  }
  return UnknownHandler(doc, std::move(id), idx);
}

}  // namespace

Handler Handler::attached(ContainerID id, VornDoc* doc) {
  // Registration has to precede the move of id in the next line. Without a doc there is no arena
  // to ask, and the handler gets a default index.
  ContainerIdx idx = doc ? doc->arena().register_container(id) : ContainerIdx{};
  return typed_handler(std::move(id), doc, idx);
}

// The arena is passed in directly, so doc is only handed on here and not dereferenced.
Handler Handler::new_attached(ContainerID id, EngineArena& arena, VornDoc* doc) {
  ContainerIdx idx = arena.register_container(id);
  return typed_handler(std::move(id), doc, idx);
}

Handler Handler::new_detached(ContainerType type) {
  using K = ContainerType::Kind;
  switch (type.kind()) {
    case K::Text: return TextHandler::new_detached();
    case K::Map: return MapHandler::new_detached();
    case K::List: return ListHandler::new_detached();
    case K::MovableList: return MovableListHandler::new_detached();
    case K::Tree: return TreeHandler::new_detached();
    case K::Counter: return CounterHandler::new_detached();
    case K::Unknown: break;
  }
  // Callers must not ask for an Unknown type. No return follows, so this relies on fault not
  // coming back.
  fault("an unknown-kind handler is always attached");
}

// The type is taken from the id even for a detached handler, so debug_fmt can switch on it in both
// states.
ContainerType Handler::kind() const {
  return std::visit([](const auto& h) { return h.id().container_type(); }, v_);
}
bool Handler::is_attached() const {
  return std::visit([](const auto& h) { return h.is_attached(); }, v_);
}
ContainerID Handler::id() const {
  return std::visit([](const auto& h) { return h.id(); }, v_);
}
VornDoc* Handler::doc() const {
  return std::visit([](const auto& h) { return h.doc(); }, v_);
}

void debug_fmt(DebugFmt& f, const Handler& h) {
  using K = ContainerType::Kind;
  auto named = [&](const char* variant, const char* handler) {
    std::string inner = h.is_attached() ? fmt::format("{} {}", handler, h.id()) : fmt::format("{} Detached", handler);
    f.tuple(variant).field(debug_with([&](DebugFmt& g) { g.write(inner); })).finish();
  };
  switch (h.kind().kind()) {
    case K::Text: {
      std::string inner = h.is_attached() ? fmt::format("TextHandler({})", debug_string(h.id()))
                                          : std::string("TextHandler(Unattached)");
      f.tuple("Text").field(debug_with([&](DebugFmt& g) { g.write(inner); })).finish();
      return;
    }
    case K::Map: named("Map", "MapHandler"); return;
    case K::List: named("List", "ListHandler"); return;
    case K::Tree: named("Tree", "TreeHandler"); return;
    case K::Counter: named("Counter", "CounterHandler"); return;
    case K::MovableList: {
      // Unlike the other kinds that print an id, this one does so without asking whether the
      // handler is attached.
      std::string inner = fmt::format("MovableListHandler {}", h.id());
      f.tuple("MovableList").field(debug_with([&](DebugFmt& g) { g.write(inner); })).finish();
      return;
    }
    case K::Unknown:
      f.tuple("Unknown").field(debug_with([](DebugFmt& g) { g.write("UnknownHandler"); })).finish();
      return;
  }
}

}  // namespace vorn
