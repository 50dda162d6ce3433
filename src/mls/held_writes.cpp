/*
 * Buffers store writes for the one thread that holds, and passes other threads' calls to the store
 * beneath. One lock guards the buffer and its owner. Stores and removals go through keep into a
 * list indexed by label and key, which load and list_keys lay over the inner store. The list
 * leaves through release, after which apply can write it out.
 */
#include "mls/held_writes.h"

#include <algorithm>
#include <set>

#include "crypto/secret_bytes.h"

namespace kestrane::mls {
namespace {

bool held_here(const std::optional<std::thread::id>& owner) { return owner && *owner == std::this_thread::get_id(); }

}  // namespace

void wipe_held_writes(std::vector<HeldWrite>& writes) {
  // Clearing alone would free the buffers with their bytes still in them.
  for (HeldWrite& w : writes)
    if (w.value) crypto::secure_zero(*w.value);
  writes.clear();
}

// Writes still held at destruction are erased, not applied.
HeldWrites::~HeldWrites() { wipe_held_writes(base::lock_or_recover(hold_)->writes); }

bool HeldWrites::hold() {
  auto h = base::lock_or_recover(hold_);
  const std::thread::id self = std::this_thread::get_id();
  if (h->owner && *h->owner != self) return false;
  h->owner = self;
  ++h->depth;
  return true;
}

std::vector<HeldWrite> HeldWrites::release() {
  auto h = base::lock_or_recover(hold_);
  // A thread that does not hold stops before the decrement. After two holds, the first release
  // takes depth from 2 to 1 and returns nothing; the second reaches 0 and hands over.
  if (!held_here(h->owner) || --h->depth > 0) return {};
  h->owner.reset();
  h->index.clear();
  return std::exchange(h->writes, {});
}

bool HeldWrites::holding() const {
  auto h = base::lock_or_recover(hold_);
  return held_here(h->owner);
}

protocol::MlsStorageResult<void> HeldWrites::apply(const std::vector<HeldWrite>& writes) {
  for (const HeldWrite& w : writes) {
    auto done = w.value ? inner_->store(w.label, w.key, *w.value) : inner_->remove(w.label, w.key);
    if (!done) return done;
  }
  return {};
}

bool HeldWrites::keep(std::string_view label, std::string_view key, std::optional<base::ByteView> value) {
  auto h = base::lock_or_recover(hold_);
  if (!held_here(h->owner)) return false;
  // The size is the slot a new entry is about to take. Writing A, B, then A again updates slot 0
  // and leaves the order A, B.
  auto [at, fresh] = h->index.try_emplace(std::pair{std::string(label), std::string(key)}, h->writes.size());
  if (fresh) h->writes.push_back(HeldWrite{std::string(label), std::string(key), std::nullopt});
  HeldWrite& w = h->writes[at->second];
  if (w.value) crypto::secure_zero(*w.value);
  w.value.reset();
  if (value) w.value = base::Bytes(value->begin(), value->end());
  return true;
}

protocol::MlsStorageResult<void> HeldWrites::store(std::string_view label, std::string_view key,
                                                   base::ByteView value) {
  if (keep(label, key, value)) return {};
  return inner_->store(label, key, value);
}

protocol::MlsStorageResult<std::optional<base::Bytes>> HeldWrites::load(std::string_view label, std::string_view key) {
  {
    auto h = base::lock_or_recover(hold_);
    if (held_here(h->owner)) {
      // A held removal is returned as an empty value; falling through to the store beneath would
      // bring the old record back.
      if (auto at = h->index.find(std::pair{std::string(label), std::string(key)}); at != h->index.end())
        return h->writes[at->second].value;
    }
  }
  return inner_->load(label, key);
}

protocol::MlsStorageResult<void> HeldWrites::remove(std::string_view label, std::string_view key) {
  if (keep(label, key, std::nullopt)) return {};
  return inner_->remove(label, key);
}

protocol::MlsStorageResult<std::vector<std::string>> HeldWrites::list_keys(std::string_view label) {
  auto listed = inner_->list_keys(label);
  if (!listed) return listed;
  auto h = base::lock_or_recover(hold_);
  if (!held_here(h->owner)) return listed;
  std::set<std::string> keys(listed->begin(), listed->end());
  // Each record has one entry, so the order of this overlay does not matter.
  for (const HeldWrite& w : h->writes) {
    if (w.label != label) continue;
    if (w.value)
      keys.insert(w.key);
    else
      keys.erase(w.key);
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

}  // namespace kestrane::mls
