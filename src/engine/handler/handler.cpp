#include "engine/handler/handler.h"

#include "engine/arena/engine_arena.h"
#include "engine/common/fault.h"

namespace vorn {

Handler Handler::detached(ContainerType type, std::shared_ptr<void> state) {
  if (type.is_unknown()) fault("an unknown-kind handler is always attached");
  return Handler(type, std::nullopt, std::move(state));
}

Handler Handler::new_attached(ContainerID id, EngineArena& arena, std::shared_ptr<void> doc) {
  arena.register_container(id);
  return attached(std::move(id), std::move(doc));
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
