#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/internal_string.h"
#include "engine/state/container_state.h"
#include "engine/version/frontiers.h"

// What passes through the document state: recorded batches of container
// differences, their event forms, events and container paths.

namespace vorn {

enum class EventTrigger : std::uint8_t { Local = 0, Import = 1, Checkout = 2 };

// One container's difference as observers see it; its index is its code
// (List 0, Text 1, Map 2, Tree 3, Counter 4, Unknown 5).
using EventDiff = Diff;

// Event form, no difference, or the kind's internal form.
using DiffPayload = std::variant<EventDiff, std::monostate, InternalDiff>;

struct RecordedContainerDiff {
  RecordedContainerDiff() = default;
  RecordedContainerDiff(ContainerIdx i, bool r, DiffMode m, DiffPayload p)
      : idx(i), revived(r), mode(m), payload(std::move(p)) {}
  // An internal difference of kind T made in place, for its producer to
  // fill where it lies in the list.
  template <class T>
  RecordedContainerDiff(ContainerIdx i, DiffMode m, std::in_place_type_t<T> kind)
      : idx(i), mode(m), payload(std::in_place_type<InternalDiff>, kind) {}

  ContainerIdx idx;
  bool revived = false;
  DiffMode mode = DiffMode::Import;
  DiffPayload payload;
};

// One applied or committed batch. The list and the version may be shared
// with their producer; into_owned copies them.
struct RecordedDocDiff {
  InternalString origin;
  EventTrigger trigger = EventTrigger::Local;
  std::variant<std::vector<RecordedContainerDiff>, std::shared_ptr<const std::vector<RecordedContainerDiff>>> diffs;
  std::variant<Frontiers, std::shared_ptr<const Frontiers>> new_version;

  const std::vector<RecordedContainerDiff>& diff_list() const {
    if (const auto* v = std::get_if<0>(&diffs)) return *v;
    return *std::get<1>(diffs);
  }
  const Frontiers& version() const {
    if (const auto* f = std::get_if<0>(&new_version)) return *f;
    return *std::get<1>(new_version);
  }
  RecordedDocDiff into_owned() &&;
};

// Steps from the root down to a container: (its id, its place in its parent).
using ContainerPath = std::vector<std::pair<ContainerID, ChildIndex>>;

struct ContainerEvent {
  ContainerID id;
  ContainerIdx idx;
  ContainerPath path;
  bool is_unknown = false;
  EventDiff diff;
};

struct DocEvent {
  Frontiers from;
  Frontiers to;
  InternalString origin;
  EventTrigger trigger = EventTrigger::Local;
  std::vector<ContainerEvent> containers;
};

inline RecordedDocDiff RecordedDocDiff::into_owned() && {
  RecordedDocDiff out;
  out.origin = origin;
  out.trigger = trigger;
  if (auto* v = std::get_if<0>(&diffs)) {
    out.diffs = std::move(*v);
  } else {
    out.diffs = *std::get<1>(diffs);
  }
  out.new_version = version();
  return out;
}

}  // namespace vorn
