#pragma once

#include <expected>
#include <memory>
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/common/vorn_lock.h"
#include "engine/kv_store/mem_store.h"

namespace vorn {

// A key-value store shared between the container store and the arena's
// parent resolver; every call holds its mutex for that one call only.
class SharedKvStore {
 public:
  SharedKvStore() : inner_(std::make_shared<VornMutex<std::unique_ptr<KvStore>>>(std::make_unique<MemKvStore>())) {}

  std::optional<SharedBytes> get(kestrane::base::ByteView key) const { return (*inner_->lock())->get(key); }
  void set(kestrane::base::ByteView key, SharedBytes value) { (*inner_->lock())->set(key, std::move(value)); }
  std::optional<SharedBytes> remove(kestrane::base::ByteView key) { return (*inner_->lock())->remove(key); }
  bool contains_key(kestrane::base::ByteView key) const { return (*inner_->lock())->contains_key(key); }
  bool is_empty() const { return (*inner_->lock())->is_empty(); }
  std::vector<KvEntry> entries() const {
    auto g = inner_->lock();
    std::vector<KvEntry> out;
    auto it = (*g)->scan(KeyBound::unbounded(), KeyBound::unbounded());
    while (auto e = it->next()) out.push_back(std::move(*e));
    return out;
  }
  kestrane::base::Bytes export_all() { return (*inner_->lock())->export_all(); }
  std::expected<void, std::string> import_all(SharedBytes bytes) { return (*inner_->lock())->import_all(std::move(bytes)); }
  // An independent copy behind its own mutex.
  SharedKvStore clone_store() const {
    SharedKvStore c;
    *c.inner_->lock() = (*inner_->lock())->clone_store();
    return c;
  }
  bool same_store(const SharedKvStore& other) const { return inner_ == other.inner_; }

  // Removes from `a` every key whose value equals, byte for byte, the one
  // `b` holds for it; `a` with itself ends empty. Locks `b`, then `a`.
  static void remove_same(SharedKvStore& a, const SharedKvStore& b) {
    if (a.same_store(b)) {
      auto g = a.inner_->lock();
      std::vector<kestrane::base::Bytes> keys;
      auto it = (*g)->scan(KeyBound::unbounded(), KeyBound::unbounded());
      while (auto e = it->next()) keys.push_back(std::move(e->first));
      for (const auto& k : keys) (*g)->remove(k);
      return;
    }
    auto gb = b.inner_->lock();
    auto ga = a.inner_->lock();
    std::vector<kestrane::base::Bytes> same;
    auto it = (*gb)->scan(KeyBound::unbounded(), KeyBound::unbounded());
    while (auto e = it->next()) {
      auto mine = (*ga)->get(e->first);
      if (!mine) continue;
      auto x = mine->view(), y = e->second.view();
      if (x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin())) same.push_back(std::move(e->first));
    }
    for (const auto& k : same) (*ga)->remove(k);
  }

  // Removes every key not in the keep set.
  void retain_keys(const std::set<kestrane::base::Bytes>& keep) {
    auto g = inner_->lock();
    std::set<kestrane::base::Bytes> drop;
    auto it = (*g)->scan(KeyBound::unbounded(), KeyBound::unbounded());
    while (auto e = it->next())
      if (!keep.contains(e->first)) drop.insert(std::move(e->first));
    for (const auto& k : drop) (*g)->remove(k);
  }

 private:
  std::shared_ptr<VornMutex<std::unique_ptr<KvStore>>> inner_;
};

}  // namespace vorn
