#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "engine/common/debug.h"
#include "engine/kv_store/sstable.h"

namespace vorn {

// A double-ended iterator of (key, value) in ascending key order.
class KvIterator {
 public:
  virtual ~KvIterator() = default;
  virtual std::optional<KvEntry> next() = 0;
  virtual std::optional<KvEntry> next_back() = 0;
};

// The engine's key-value store of byte-string keys and values. Keys are never
// empty; an empty value marks a deletion. Owners serialise every call.
class KvStore {
 public:
  virtual ~KvStore() = default;
  virtual std::string debug_text() const = 0;
  virtual std::optional<SharedBytes> get(kestrane::base::ByteView key) const = 0;
  virtual void set(kestrane::base::ByteView key, SharedBytes value) = 0;
  virtual bool compare_and_swap(kestrane::base::ByteView key, const std::optional<SharedBytes>& expected,
                                SharedBytes value) = 0;
  virtual std::optional<SharedBytes> remove(kestrane::base::ByteView key) = 0;
  virtual bool contains_key(kestrane::base::ByteView key) const = 0;
  // Borrows the store: use it up or drop it while still holding the store.
  virtual std::unique_ptr<KvIterator> scan(const KeyBound& start, const KeyBound& end) const = 0;
  virtual std::size_t len() const = 0;
  virtual bool is_empty() const = 0;
  virtual std::size_t size() const = 0;
  virtual kestrane::base::Bytes export_all() = 0;
  // Failures come back as the error's display text; the store is unchanged.
  virtual std::expected<void, std::string> import_all(SharedBytes bytes) = 0;
  virtual std::expected<void, std::string> import_all_unchecked(SharedBytes bytes) = 0;
  virtual std::unique_ptr<KvStore> clone_store() const = 0;
};

// Recent writes in an ordered mem table over sorted tables, oldest first.
// For one key the mem table decides, then the tables from newest to oldest,
// even when what holds the key is a deletion marker. Exporting writes the
// whole store as one table and compacts the store onto it.
class MemKvStore final : public KvStore {
 public:
  struct Options {
    std::size_t block_size = 4096;
    CompressionType compression = CompressionType::LZ4;
    bool should_encode_none = false;
  };

  MemKvStore() : MemKvStore(Options{}) {}
  explicit MemKvStore(Options options) : options_(options) {}

  std::string debug_text() const override;
  std::optional<SharedBytes> get(kestrane::base::ByteView key) const override;
  void set(kestrane::base::ByteView key, SharedBytes value) override;
  bool compare_and_swap(kestrane::base::ByteView key, const std::optional<SharedBytes>& expected,
                        SharedBytes value) override;
  std::optional<SharedBytes> remove(kestrane::base::ByteView key) override;
  bool contains_key(kestrane::base::ByteView key) const override;
  std::unique_ptr<KvIterator> scan(const KeyBound& start, const KeyBound& end) const override;
  std::size_t len() const override;
  bool is_empty() const override { return len() == 0; }
  std::size_t size() const override;
  kestrane::base::Bytes export_all() override;
  std::expected<void, std::string> import_all(SharedBytes bytes) override { return import(std::move(bytes), true); }
  std::expected<void, std::string> import_all_unchecked(SharedBytes bytes) override {
    return import(std::move(bytes), false);
  }
  std::unique_ptr<KvStore> clone_store() const override;

  std::size_t table_count() const { return tables_.size(); }

 private:
  struct KeyLess {
    using is_transparent = void;
    bool operator()(kestrane::base::ByteView a, kestrane::base::ByteView b) const {
      return compare_keys(a, b) == std::strong_ordering::less;
    }
  };
  using MemTable = std::map<kestrane::base::Bytes, SharedBytes, KeyLess>;

  std::expected<void, std::string> import(SharedBytes bytes, bool verify_blocks);
  std::unique_ptr<KvIterator> merged(const KeyBound& start, const KeyBound& end, bool skip_deletions) const;
  kestrane::base::Bytes export_with_encoded_block();
  kestrane::base::Bytes install(SsTableBuilder builder);

  MemTable mem_;
  std::vector<SsTable> tables_;  // oldest first
  Options options_;
};

}  // namespace vorn
