#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/arena/engine_arena.h"
#include "engine/common/fault.h"
#include "engine/state/container_store/container_wrapper.h"
#include "engine/state/container_store/shared_kv_store.h"
#include "engine/version/frontiers.h"

namespace vorn {

enum class LoadLevel : std::uint8_t { NotLoaded, IdsRegistered, AllLoaded };

inline constexpr std::string_view kFrontiersKey = "fr";

// The wrappers by arena index over the key-value store of stored forms.
class InnerStore {
 public:
  InnerStore(EngineArena arena, std::shared_ptr<const StyleConfigMap> config)
      : arena_(std::move(arena)), config_(std::move(config)) {}

  LoadLevel load_level() const { return load_level_; }
  SharedKvStore& kv() { return kv_; }
  std::size_t slot_count() const { return wrappers_.size(); }
  // Every occupied slot holds an empty container.
  bool all_slots_empty() const;

  // The wrapper in the index's slot when it holds that container. Inline:
  // every state look-up asks it.
  ContainerWrapper* slot(ContainerIdx idx) {
    const std::size_t i = idx.index();
    if (i >= wrappers_.size() || !wrappers_[i] || !wrappers_[i]->matches(idx)) return nullptr;
    return &*wrappers_[i];
  }
  void put(ContainerIdx idx, ContainerWrapper w);
  // Loads a missing slot from the store; creates it when `create`.
  std::expected<ContainerWrapper*, VornError> load(ContainerIdx idx, bool create);

  // Imports exported store bytes into this empty store; the frontiers
  // stored under "fr", if any.
  std::expected<std::optional<Frontiers>, VornError> decode(kestrane::base::ByteView bytes);
  // The same for a shallow snapshot: the entries of the state at the
  // shallow root, then those of the later state on top; the root's "fr".
  std::expected<std::optional<Frontiers>, VornError> decode_layers(kestrane::base::ByteView root,
                                                                   std::optional<kestrane::base::ByteView> top);
  // The containers of the occupied slots, in index order.
  std::vector<ContainerIdx> occupied_slots() const;
  void ensure_all_registered();
  std::expected<void, VornError> load_all();
  // Writes every unflushed wrapper back.
  void encode();
  kestrane::base::Bytes encode_and_export() {
    encode();
    return kv_.export_all();
  }

 private:
  std::vector<std::optional<ContainerWrapper>> wrappers_;
  EngineArena arena_;
  SharedKvStore kv_;
  std::shared_ptr<const StyleConfigMap> config_;
  LoadLevel load_level_ = LoadLevel::AllLoaded;
};

// A document's container states, decoded on demand from their stored forms.
class ContainerStore {
 public:
  ContainerStore(EngineArena arena, std::shared_ptr<const StyleConfigMap> config)
      : inner_(arena, config), arena_(std::move(arena)), config_(std::move(config)) {}

  InnerStore& inner() { return inner_; }

  bool contains(const ContainerID& id);
  std::expected<void, VornError> get_or_create(const ContainerID& id);
  std::expected<ContainerState*, VornError> get_state_mut(ContainerIdx idx);
  // The same when the slot holds the container decoded already: nothing
  // to load or report. Null otherwise; get_state_mut then does the rest.
  ContainerState* decoded_state_mut(ContainerIdx idx) {
    ContainerWrapper* w = inner_.slot(idx);
    ContainerState* s = w ? w->decoded() : nullptr;
    if (s) w->set_flushed(false);
    return s;
  }
  std::expected<ContainerWrapper*, VornError> get_wrapper(ContainerIdx idx) { return inner_.load(idx, false); }
  std::expected<const ContainerState*, VornError> get_state(ContainerIdx idx);
  std::expected<ContainerState*, VornError> try_get_state_mut(ContainerIdx idx);
  std::expected<std::optional<VornValue>, VornError> get_value(ContainerIdx idx);
  std::expected<std::optional<VornValue>, VornError> get_map_entry(ContainerIdx idx, std::string_view key);
  std::expected<VornValue, VornError> get_container_value(ContainerIdx idx);

  // Asks q of the slot's wrapper, else of a wrapper parsed from the stored
  // form, which is kept only when answering decoded something. None when
  // the container is nowhere.
  template <class Q>
  auto lookup(ContainerIdx idx, Q&& q) -> std::optional<decltype(q(std::declval<ContainerWrapper&>()))> {
    if (ContainerWrapper* w = inner_.slot(idx)) return q(*w);
    auto tmp = stored_wrapper(idx);
    if (!tmp) fault("internal error: a stored container form that does not parse");
    if (!*tmp) return std::nullopt;
    auto answer = q(**tmp);
    if ((*tmp)->is_decoded() || (*tmp)->has_cached_value()) inner_.put(idx, std::move(**tmp));
    return answer;
  }

 private:
  // A temporary wrapper over the stored form, or none when not stored.
  std::expected<std::optional<ContainerWrapper>, VornError> stored_wrapper(ContainerIdx idx);

  InnerStore inner_;
  EngineArena arena_;
  std::shared_ptr<const StyleConfigMap> config_;
};

}  // namespace vorn
