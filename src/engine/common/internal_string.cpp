/*
 * Keeps immutable texts in one word: up to 7 bytes sit in the word itself, and a longer text
 * becomes a pointer to a counted copy in a process-wide set. The constructor picks the form,
 * intern finds or adds the copy under the set's lock, and copying a handle only raises an atomic
 * count. Dropping a handle takes the lock only when the count suggests that just the set would be
 * left; release_shared then takes the entry out.
 */
#include "engine/common/internal_string.h"

#include <atomic>
#include <cstring>
#include <new>
#include <unordered_set>

#include "base/varint.h"
#include "base/sync.h"
#include "base/utf8.h"
#include "engine/common/error.h"
#include "engine/common/fault.h"

namespace vorn {

struct InternalString::Shared {
  std::atomic<std::uint32_t> strong;
  std::uint32_t len;

  // The text lies directly behind the header in the same allocation and has no terminating NUL, so
  // it must be read together with len.
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view view() const { return {data(), len}; }

  static Shared* create(std::string_view text, std::uint32_t strong) {
    void* mem = ::operator new(sizeof(Shared) + text.size());
    auto* s = ::new (mem) Shared{{strong}, static_cast<std::uint32_t>(text.size())};
    std::memcpy(reinterpret_cast<char*>(s + 1), text.data(), text.size());
    return s;
  }
  static void destroy(Shared* s) {
    s->~Shared();
    ::operator delete(s);
  }
  // Drops one strong reference; frees the copy with the last one.
  static void unref(Shared* s) {
    if (s->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(s);
  }
};

namespace {

using Shared = InternalString::Shared;

struct SharedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  std::size_t operator()(const Shared* s) const { return (*this)(s->view()); }
};
struct SharedEq {
  using is_transparent = void;
  static std::string_view view(std::string_view v) { return v; }
  static std::string_view view(const Shared* s) { return s->view(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) == view(b);
  }
};

// The process-wide set of shared copies. Each entry holds one strong
// reference of its own; an entry whose count is 1 is held by the set alone.
struct Interner {
  std::unordered_set<Shared*, SharedHash, SharedEq> set;
  std::size_t cleanup_threshold = 65536;

  std::size_t capacity() const {
    return static_cast<std::size_t>(static_cast<double>(set.bucket_count()) * set.max_load_factor());
  }
};

kestrane::base::Mutex<Interner>& interner() {
  // Never torn down: strings may be released during static destruction.
  static auto* m = new kestrane::base::Mutex<Interner>();
  return *m;
}

constexpr const char* kInternerPoisoned = "called `Result::unwrap()` on an `Err` value: PoisonError { .. }";

Shared* intern(std::string_view text) {
  auto guard = interner().lock();
  if (guard.was_poisoned()) fault(kInternerPoisoned);
  Interner& in = *guard;
  if (!in.set.empty()) {
    auto it = in.set.find(text);
    if (it != in.set.end()) {
      (*it)->strong.fetch_add(1, std::memory_order_relaxed);
      return *it;
    }
  }
  // The copy starts with two references: one for the set and one for the handle the caller builds.
  Shared* s = Shared::create(text, 2);
  try {
    in.set.insert(s);
  } catch (...) {
    // The set did not take the copy and no handle exists yet, so it is destroyed outright,
    // whatever its count says.
    Shared::destroy(s);
    throw;
  }
  // Two handles dropped at once can both read a count of 3 and both merely decrement, which leaves
  // an entry at 1 that no release will remove. This sweep collects such entries when the capacity
  // reaches the threshold, which then doubles (65536, 131072) to keep sweeps rare. The copy just
  // added stands at 2 and stays.
  if (in.capacity() >= in.cleanup_threshold) {
    std::size_t removed = 0;
    for (auto it = in.set.begin(); it != in.set.end();) {
      if ((*it)->strong.load(std::memory_order_acquire) == 1) {
        Shared::destroy(*it);
        it = in.set.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    if (removed > in.set.size() / 2) in.set.rehash(0);
    in.cleanup_threshold *= 2;
  }
  return s;
}

// Called when a handle may be the last one besides the set's.
void release_shared(Shared* s) noexcept {
  {
    auto guard = interner().lock();
    // A poisoned interner still holds a consistent set (an insertion that
    // failed changed nothing), so the release goes on: a destructor cannot
    // report anything.
    Interner& in = *guard;
    // The lookup goes by text and may find a newer copy than s, since a text can be interned again
    // after its entry was taken out while handles still held it. So the set's reference is dropped
    // on the entry found, and the caller's on s.
    auto it = in.set.find(s->view());
    if (it != in.set.end()) {
      Shared* entry = *it;
      in.set.erase(it);
      Shared::unref(entry);
    }
    std::size_t cap = in.capacity();
    if (cap >= 129 && in.set.size() < cap / 2) in.set.rehash(0);
  }
  Shared::unref(s);
}

}  // namespace

InternalString::InternalString(std::string_view text) {
  if (text.size() <= kInlineMax) {
    // Zeroing first pads the unused bytes. "abc" becomes 0x31, the three letters and four zeros;
    // an empty text gives 1, the same word as a default handle. is_inline tests the word's low
    // bits, so byte 0 must be the lowest one (little-endian).
    word_ = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&word_);
    bytes[0] = static_cast<unsigned char>(text.size() << 4 | 1);
    std::memcpy(bytes + 1, text.data(), text.size());
  } else {
    word_ = reinterpret_cast<std::uint64_t>(intern(text));
  }
}

void InternalString::add_ref() const noexcept {
  // The handle being copied already holds a reference, so the count cannot reach zero meanwhile
  // and relaxed order is enough.
  reinterpret_cast<Shared*>(word_)->strong.fetch_add(1, std::memory_order_relaxed);
}

InternalString& InternalString::operator=(const InternalString& o) noexcept {
  if (this != &o) {
    InternalString copy(o);
    *this = std::move(copy);
  }
  return *this;
}

void InternalString::release_shared_word() noexcept {
  auto* s = reinterpret_cast<Shared*>(word_);
  word_ = kInlineTag;
  if (s->strong.load(std::memory_order_acquire) == 2) {
    release_shared(s);
  } else {
    Shared::unref(s);
  }
}

// An inline view points into this handle and ends with it; a shared view lasts as long as some
// reference holds the copy.
std::string_view InternalString::as_str() const {
  if (is_inline()) {
    const auto* bytes = reinterpret_cast<const char*>(&word_);
    return {bytes + 1, static_cast<std::size_t>(static_cast<unsigned char>(bytes[0]) >> 4)};
  }
  return reinterpret_cast<const Shared*>(word_)->view();
}

std::uint32_t InternalString::shared_count() const {
  if (is_inline()) return 0;
  return reinterpret_cast<const Shared*>(word_)->strong.load();
}

InternerStats interner_stats() {
  auto guard = interner().lock();
  return {guard->set.size(), guard->capacity(), guard->cleanup_threshold};
}

std::expected<std::vector<InternalString>, VornError> decode_interned_strings(kestrane::base::ByteView bytes) {
  std::vector<InternalString> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto len = kestrane::base::read_uvarint(bytes, pos);
    // Comparing with the bytes left, instead of adding the length to pos, keeps a huge length from
    // wrapping round.
    if (!len || *len > bytes.size() - pos) return std::unexpected(VornError::DecodeDataCorruptionError{});
    std::string_view text = kestrane::base::as_chars(bytes.subspan(pos, *len));
    if (!kestrane::base::is_valid_utf8(text)) return std::unexpected(VornError::DecodeDataCorruptionError{});
    out.emplace_back(text);
    pos += *len;
  }
  return out;
}

std::string to_string(const InternalString& s) { return std::string(s.as_str()); }

void debug_fmt(DebugFmt& f, const InternalString& s) {
  f.tuple("InternalString").field(s.as_str()).finish();
}

}  // namespace vorn
