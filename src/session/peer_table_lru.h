#pragma once

// A per-peer table with a fixed capacity that makes room by dropping its
// oldest entry. Tables of this kind are filled by whoever can reach us, so
// a flood of throwaway identities must not wipe what is known of the
// others.

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrane::session {

template <class V>
class PeerTableLru {
 public:
  explicit PeerTableLru(std::size_t capacity) : capacity_(capacity) {}
  // The index points into the order list: a copy rebuilds it over its own.
  PeerTableLru(const PeerTableLru& other) : capacity_(other.capacity_), order_(other.order_) { reindex(); }
  PeerTableLru& operator=(const PeerTableLru& other) {
    if (this != &other) {
      capacity_ = other.capacity_;
      order_ = other.order_;
      reindex();
    }
    return *this;
  }

  const V* find(std::string_view peer) const {
    auto it = index_.find(peer);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  bool contains(std::string_view peer) const { return index_.contains(peer); }
  // Inserts or overwrites; an insert into a full table drops the entry
  // written longest ago. A write makes the entry the newest.
  void put(std::string_view peer, V value) {
    if (auto it = index_.find(peer); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    } else if (index_.size() >= capacity_ && !order_.empty()) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    order_.emplace_back(std::string(peer), std::move(value));
    index_.emplace(order_.back().first, std::prev(order_.end()));
  }
  bool erase(std::string_view peer) {
    auto it = index_.find(peer);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }
  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Takes out the entry written longest ago; none when the table is empty.
  std::optional<std::pair<std::string, V>> take_oldest() {
    if (order_.empty()) return std::nullopt;
    index_.erase(order_.front().first);
    std::pair<std::string, V> oldest = std::move(order_.front());
    order_.pop_front();
    return oldest;
  }
  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  void reindex() {
    index_.clear();
    for (auto it = order_.begin(); it != order_.end(); ++it) index_.emplace(it->first, it);
  }

  using Order = std::list<std::pair<std::string, V>>;
  std::size_t capacity_;
  Order order_;
  std::map<std::string, typename Order::iterator, std::less<>> index_;
};

}  // namespace kestrane::session
