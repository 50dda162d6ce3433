/*
 * Gives each distinct value a dense index from 0, with a vector leading from index to value and a
 * hash map leading back.
 */
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace vorn {

// Values numbered in order of first registration.
template <class T, class Hash = std::hash<T>>
class ValueRegister {
 public:
  std::size_t register_value(const T& v) {
    // emplace leaves an existing entry as it is, so registering a, b, a returns 0, 1, 0.
    auto [it, inserted] = index_.emplace(v, values_.size());
    if (inserted) values_.push_back(v);
    return it->second;
  }
  std::optional<std::size_t> find(const T& v) const {
    auto it = index_.find(v);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  const std::vector<T>& values() const { return values_; }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<T> values_;
  std::unordered_map<T, std::size_t, Hash> index_;
};

}  // namespace vorn
