// A container store's exported bytes, and single stored container forms, on
// arbitrary input: the import refuses or loads, and every container it
// holds either decodes or is refused with an error value.

#include <cstddef>
#include <cstdint>

#include "engine/state/container_store/container_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size == 0) return 0;
  kestrane::base::ByteView in(data + 1, size - 1);
  auto config = std::make_shared<const StyleConfigMap>(default_style_config());
  if (data[0] & 1) {
    // One stored form, as the store reads it from its key-value store.
    auto w = ContainerWrapper::new_from_bytes(SharedBytes::copy_of(in));
    if (!w) return 0;
    (void)w->peek_value();
    ContainerIdx idx = ContainerIdx::from_index_and_type(0, w->kind());
    if (w->kind().is_unknown()) return 0;
    if (w->decode_state(idx, config)) {
      (void)w->encode();
      (void)w->get_value();
    }
    return 0;
  }
  EngineArena arena;
  ContainerStore store(arena, config);
  if (!store.inner().decode(in)) return 0;
  if (!store.inner().load_all()) return 0;
  for (std::uint32_t i = 0; i < store.inner().slot_count(); ++i) {
    for (ContainerType t : {ContainerType::map(), ContainerType::list(), ContainerType::text(), ContainerType::tree(),
                            ContainerType::movable_list(), ContainerType::counter()}) {
      ContainerIdx idx = ContainerIdx::from_index_and_type(i, t);
      ContainerWrapper* w = store.inner().slot(idx);
      if (!w) continue;
      (void)w->peek_value();
      auto st = store.get_state_mut(idx);
      if (st) (void)get_value(**st);
    }
  }
  (void)store.inner().encode_and_export();
  return 0;
}
