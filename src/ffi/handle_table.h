#pragma once

// The live object handles the host holds. A handle is not an address: it
// names a slot of this table and the generation the slot had when the handle
// was issued, so a made-up, freed or wrong-type value is refused without
// touching memory the table does not own.
//
// Each slot counts the references the host holds (H) apart from the calls
// that have taken one of them and still run (F). The slot keeps one
// reference to the object while H + F > 0; the operation that brings both to
// zero retires the slot: its generation moves on, so every value issued for
// it stops matching, and the object's reference is let go. Because H counts
// only the host's references, a handle the host freed is refused even while
// the library still holds the object for another reason (a MeshServices over
// a Kestrane).
//
// Slots live in chunks that are never freed (a slot takes a cache line, so
// a chunk 64 KiB), so a stale handle's slot can always be read; a freed slot is reused only once kReuseAfter others are
// free, so a generation comes round again only after billions of objects.
//
// Thread safety: every operation may run on any thread at once. Lifts,
// clones, frees and the end of a call are a few atomic operations on the
// slot's word; issuing and retiring take the free list's mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace kestrane::ffi {

// What the table knows of an object type: its name as the host knows it and
// how to let go of the table's reference to one.
struct HandleType {
  std::string_view name;
  void (*drop)(void* object);
};

enum class HandleRefusal : std::uint8_t { None, Null, Unknown, WrongType, TooManyReferences, TooManyCalls };

class HandleTable {
 public:
  static constexpr unsigned kHostBits = 28;
  static constexpr unsigned kCallBits = 12;
  static constexpr unsigned kGenerationBits = 24;
  static constexpr std::uint64_t kHostOne = 1;
  static constexpr std::uint64_t kCallOne = std::uint64_t{1} << kHostBits;
  static constexpr std::uint64_t kHostMask = kCallOne - 1;
  static constexpr std::uint64_t kCallMask = ((std::uint64_t{1} << kCallBits) - 1) << kHostBits;
  static constexpr unsigned kGenerationShift = kHostBits + kCallBits;
  static constexpr std::uint64_t kGenerationMask = (std::uint64_t{1} << kGenerationBits) - 1;

  // Handle value: slot index, generation, then a tag byte, so values that
  // were never issued (small integers, addresses) fail the first test.
  static constexpr unsigned kHandleGenerationShift = 32;
  static constexpr unsigned kHandleTagShift = 56;
  static constexpr std::uint64_t kHandleTag = 0x4b;

  static constexpr std::size_t kChunkSlots = 1024;
  static constexpr std::size_t kMaxChunks = 16384;
  static constexpr std::size_t kReuseAfter = 1024;

  // Each slot on a cache line of its own: two threads calling on two
  // handles would otherwise fight over the line their slots share (Apple's
  // arm64 cores have 128-byte lines).
#if defined(__APPLE__) && defined(__aarch64__)
  static constexpr std::size_t kSlotAlignment = 128;
#else
  static constexpr std::size_t kSlotAlignment = 64;
#endif

  struct alignas(kSlotAlignment) Slot {
    std::atomic<std::uint64_t> word{0};
    std::atomic<const HandleType*> type{nullptr};
    // The object's address masked, so the table does not hide objects the
    // host leaked from a leak checker.
    std::atomic<std::uintptr_t> object_bits{0};
    std::uint32_t index = 0;      // where the slot lies; set once
    std::uint32_t next_free = 0;  // guarded by the free list's mutex
  };

  // A call holding one of the host's references.
  struct Entry {
    HandleRefusal refusal = HandleRefusal::None;
    Slot* slot = nullptr;
    void* object = nullptr;
  };

  constexpr HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // A new handle for an object of `type` carrying one host reference; the
  // table takes over one reference to the object, dropped through `type`.
  // Throws std::runtime_error when every slot is taken.
  std::uint64_t issue(const HandleType& type, void* object);

  // Takes one host reference for a call; on success the object stays alive
  // until leave(entry.slot).
  Entry enter(std::uint64_t handle, const HandleType& type) {
    Entry e;
    std::uint64_t w = 0;
    if (HandleRefusal why = check(handle, type, e.slot, w); why != HandleRefusal::None) return refused(e, why);
    do {
      if (!names(w, handle)) return refused(e, HandleRefusal::Unknown);
      if ((w & kCallMask) == kCallMask) return refused(e, HandleRefusal::TooManyCalls);
    } while (!e.slot->word.compare_exchange_weak(w, w - kHostOne + kCallOne, std::memory_order_acq_rel,
                                                 std::memory_order_acquire));
    e.object = unmask(e.slot->object_bits.load(std::memory_order_relaxed));
    return e;
  }

  // The end of a call begun by enter.
  void leave(Slot* slot) {
    const std::uint64_t w = slot->word.fetch_sub(kCallOne, std::memory_order_acq_rel) - kCallOne;
    if ((w & (kHostMask | kCallMask)) == 0) retire(*slot, w);
  }

  // One more host reference; the same value stands for it.
  HandleRefusal clone(std::uint64_t handle, const HandleType& type) {
    Slot* s = nullptr;
    std::uint64_t w = 0;
    if (HandleRefusal why = check(handle, type, s, w); why != HandleRefusal::None) return why;
    do {
      if (!names(w, handle)) return HandleRefusal::Unknown;
      if ((w & kHostMask) == kHostMask) return HandleRefusal::TooManyReferences;
    } while (!s->word.compare_exchange_weak(w, w + kHostOne, std::memory_order_relaxed, std::memory_order_relaxed));
    return HandleRefusal::None;
  }
  // One host reference fewer.
  HandleRefusal release(std::uint64_t handle, const HandleType& type);

  // The type a live handle names, or null (error texts).
  const HandleType* type_of(std::uint64_t handle) const;

 private:
  Slot* find(std::uint64_t handle) const {
    if ((handle >> kHandleTagShift) != kHandleTag) return nullptr;
    const auto index = static_cast<std::uint32_t>(handle);
    const std::size_t chunk = index / kChunkSlots;
    if (chunk >= kMaxChunks) return nullptr;
    Slot* slots = chunks_[chunk].load(std::memory_order_acquire);
    return slots == nullptr ? nullptr : &slots[index % kChunkSlots];
  }
  // The word is the generation the handle carries, with a host reference left.
  static bool names(std::uint64_t word, std::uint64_t handle) {
    return (word >> kGenerationShift) == ((handle >> kHandleGenerationShift) & kGenerationMask) &&
           (word & kHostMask) != 0;
  }
  static Entry refused(Entry& e, HandleRefusal why) {
    e.refusal = why;
    e.slot = nullptr;
    return e;
  }
  // After a type was read that is not the one expected: WrongType, unless
  // the slot was retired meanwhile (the type read may then be another
  // object's); its generation moves only forward.
  static HandleRefusal wrong_type(const Slot& s, std::uint64_t handle);
  // The slot of a live handle of `type`, its word as checked in `word`.
  HandleRefusal check(std::uint64_t handle, const HandleType& type, Slot*& slot, std::uint64_t& word) const {
    slot = find(handle);
    if (slot == nullptr) return handle == 0 ? HandleRefusal::Null : HandleRefusal::Unknown;
    word = slot->word.load(std::memory_order_acquire);
    if (!names(word, handle)) return HandleRefusal::Unknown;
    if (slot->type.load(std::memory_order_relaxed) != &type) return wrong_type(*slot, handle);
    return HandleRefusal::None;
  }

  static constexpr std::uintptr_t kObjectMask = static_cast<std::uintptr_t>(0xa5c3'5a3c'96e1'69d2ULL);
  static void* unmask(std::uintptr_t bits) { return reinterpret_cast<void*>(bits ^ kObjectMask); }
  static std::uintptr_t mask(void* object) { return reinterpret_cast<std::uintptr_t>(object) ^ kObjectMask; }

  // Called by the one operation that brought H and F to zero: nothing else
  // can change the word until the slot is issued again.
  void retire(Slot& slot, std::uint64_t word);
  Slot& slot_at(std::uint32_t index) const {
    return chunks_[index / kChunkSlots].load(std::memory_order_relaxed)[index % kChunkSlots];
  }

  std::atomic<Slot*> chunks_[kMaxChunks] = {};
  // Retired slots in the order they were retired, linked through next_free.
  std::mutex free_mutex_;
  std::uint32_t free_head_ = 0;   // guarded by free_mutex_
  std::uint32_t free_tail_ = 0;   // guarded by free_mutex_
  std::size_t free_count_ = 0;    // guarded by free_mutex_
  std::uint32_t next_index_ = 0;  // guarded by free_mutex_
};

extern constinit HandleTable g_handle_table;

// The process's table.
inline HandleTable& handle_table() { return g_handle_table; }

// The refusal as the lift of an argument reports it.
std::string_view handle_refusal_text(HandleRefusal why);

}  // namespace kestrane::ffi
