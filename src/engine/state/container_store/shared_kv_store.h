#pragma once

#include <expected>
#include <memory>
#include <optional>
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

 private:
  std::shared_ptr<VornMutex<std::unique_ptr<KvStore>>> inner_;
};

}  // namespace vorn
