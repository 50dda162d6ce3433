/*
 * Issues handles, gives back host references and retires slots whose counts have run out. A slot's
 * word ties these together: issue publishes the slot through it, release counts down in it, and
 * retire moves its generation on before the slot joins the free list that issue draws from.
 */
#include "ffi/handle_table.h"

#include <stdexcept>

namespace kestrane::ffi {

constinit HandleTable g_handle_table;

namespace {

constexpr const char* kHandleTableFullText = "no room for another object handle";

// Generation 0 is skipped because issue takes it for a slot never used: after 0xffffff the masked
// sum is 0, so 1 follows.
std::uint64_t next_generation(std::uint64_t generation) {
  const std::uint64_t next = (generation + 1) & HandleTable::kGenerationMask;
  return next == 0 ? 1 : next;
}

}  // namespace

std::uint64_t HandleTable::issue(const HandleType& type, void* object) {
  std::uint32_t index = 0;
  {
    std::lock_guard lock(free_mutex_);
    // Taking a slot only above the threshold leaves at least 1024 behind, so the list never
    // empties here and free_tail_ stays valid.
    if (free_count_ > kReuseAfter) {
      index = free_head_;
      free_head_ = slot_at(index).next_free;
      --free_count_;
    } else {
      if (next_index_ >= kMaxChunks * kChunkSlots) throw std::runtime_error(kHandleTableFullText);
      index = next_index_++;
      if (index % kChunkSlots == 0) {
        auto* slots = new Slot[kChunkSlots];
        for (std::uint32_t i = 0; i < kChunkSlots; ++i) slots[i].index = index + i;
        // The release store pairs with the acquire load in find, so a thread that sees the chunk
        // also sees its slots' indexes.
        chunks_[index / kChunkSlots].store(slots, std::memory_order_release);
      }
    }
  }
  Slot& s = slot_at(index);
  // Nothing else writes a free slot's word; a fresh one starts at generation 1.
  std::uint64_t generation = s.word.load(std::memory_order_relaxed) >> kGenerationShift;
  if (generation == 0) generation = 1;
  s.type.store(&type, std::memory_order_relaxed);
  s.object_bits.store(mask(object), std::memory_order_relaxed);
  // Stored last, so a thread that acquires this word also sees the type and object. Slot 5 at
  // generation 1 yields the handle 0x4b00000100000005.
  s.word.store((generation << kGenerationShift) | kHostOne, std::memory_order_release);
  return (kHandleTag << kHandleTagShift) | (generation << kHandleGenerationShift) | index;
}

HandleRefusal HandleTable::wrong_type(const Slot& s, std::uint64_t handle) {
  return names(s.word.load(std::memory_order_acquire), handle) ? HandleRefusal::WrongType : HandleRefusal::Unknown;
}

HandleRefusal HandleTable::release(std::uint64_t handle, const HandleType& type) {
  Slot* s = nullptr;
  std::uint64_t w = 0;
  if (HandleRefusal why = check(handle, type, s, w); why != HandleRefusal::None) return why;
  do {
    // A failed exchange reloads w, so the handle is tested again; without it a count already at
    // zero would borrow from the call bits.
    if (!names(w, handle)) return HandleRefusal::Unknown;
  } while (!s->word.compare_exchange_weak(w, w - kHostOne, std::memory_order_acq_rel, std::memory_order_acquire));
  if (((w - kHostOne) & (kHostMask | kCallMask)) == 0) retire(*s, w - kHostOne);
  return HandleRefusal::None;
}

const HandleType* HandleTable::type_of(std::uint64_t handle) const {
  Slot* s = find(handle);
  if (s == nullptr) return nullptr;
  if (!names(s->word.load(std::memory_order_acquire), handle)) return nullptr;
  const HandleType* t = s->type.load(std::memory_order_relaxed);
  // WrongType here means the handle still names the slot after the type was read, so the type
  // belongs to it.
  return wrong_type(*s, handle) == HandleRefusal::WrongType ? t : nullptr;
}

void HandleTable::retire(Slot& slot, std::uint64_t word) {
  const HandleType* type = slot.type.load(std::memory_order_relaxed);
  void* object = unmask(slot.object_bits.load(std::memory_order_relaxed));
  slot.object_bits.store(0, std::memory_order_relaxed);
  slot.word.store(next_generation(word >> kGenerationShift) << kGenerationShift, std::memory_order_release);
  // Runs after the old handle values stopped matching and before the mutex is taken, so a drop
  // that releases other handles cannot deadlock on it.
  type->drop(object);
  std::lock_guard lock(free_mutex_);
  if (free_count_ == 0)
    free_head_ = slot.index;
  else
    slot_at(free_tail_).next_free = slot.index;
  free_tail_ = slot.index;
  ++free_count_;
}

std::string_view handle_refusal_text(HandleRefusal why) {
  switch (why) {
    case HandleRefusal::None: return "";
    case HandleRefusal::Null: return "null object handle";
    case HandleRefusal::Unknown: return "unknown or freed object handle";
    case HandleRefusal::WrongType: return "object handle of another type";
    case HandleRefusal::TooManyReferences: return "too many references to the object handle";
    case HandleRefusal::TooManyCalls: return "too many calls at once on the object handle";
  }
  return "";
}

}  // namespace kestrane::ffi
