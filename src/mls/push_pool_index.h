#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "mls/layer_records.h"

namespace kestrane::mls {

// The push pool as the pool's operations last left it: every stored package
// that may be handed to a peer (neither synced nor reserved for publication),
// with its peer and creation time. It lets the push path pick a package by
// reading that one package instead of every stored one. It may be behind the
// store (a package consumed by a Welcome is only noticed when it is loaded),
// so the push path checks each entry it picks with a live lookup and drops
// those that no longer hold. Built from one listing of the store at the first
// push; guarded by the manager's pool lock.
class PushPoolIndex {
 public:
  bool built() const { return built_; }
  void mark_built() { built_ = true; }

  // Records the bundle (replacing what was known of it) when it belongs to
  // the push pool, and forgets it otherwise. Nothing before the index is built.
  void put(const KeyPackageBundle& bundle);
  void drop(std::string_view package_id);

  // Newest first; between equal creation times the one recorded first.
  std::optional<std::string> newest_for(std::string_view peer) const;
  std::optional<std::string> newest_unassigned() const;
  // The package handed to a peer longest ago: the one given up first when the pool is full.
  std::optional<std::string> oldest_assigned() const;
  std::size_t size() const { return entries_.size(); }

 private:
  // Creation time, recording order, package id. The newest sets hold the
  // order reversed, so their greatest key is the newest package recorded
  // first; the assigned set holds it as it is, so its least key is the
  // oldest package recorded first.
  using AgeKey = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  struct PooledPackage {
    std::optional<std::string> peer;
    AgeKey age;
    AgeKey handed_out;
  };

  std::set<AgeKey>* age_set_of(const std::optional<std::string>& peer);

  bool built_ = false;
  std::uint64_t next_order_ = 0;
  std::map<std::string, PooledPackage, std::less<>> entries_;
  std::map<std::string, std::set<AgeKey>, std::less<>> by_peer_;
  std::set<AgeKey> unassigned_;
  std::set<AgeKey> assigned_;  // by `handed_out`
};

}  // namespace kestrane::mls
