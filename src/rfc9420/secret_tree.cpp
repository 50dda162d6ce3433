/*
 * Hands out message keys per leaf. next_key and key_for both go through ratchet(), which seeds a
 * leaf on first use and returns a pointer into leaves_. derive_key then reads the current secret
 * and advance replaces it, so they must run in that order. consume, drop_reservation and
 * reserved_ahead look the ratchet up through seeded() and derive nothing. serialize writes its
 * fields in the order deserialize reads them, so the two must change together.
 */
#include "rfc9420/secret_tree.h"

#include <algorithm>
#include <bit>

#include "rfc9420/tree_math.h"

namespace rfc9420 {
namespace {

namespace tm = tree_math;

// The tree has the ratchet tree's shape: a power of two leaves.
std::uint32_t full_width(std::uint32_t leaf_count) { return tm::node_width(std::bit_ceil(leaf_count)); }

// Written as the first byte of the state; deserialize refuses other values, so a changed layout
// needs a new number.
constexpr std::uint8_t kStateVersion = 1;
// Far beyond any group this library serves; bounds what a stored state can
// make us allocate.
constexpr std::uint32_t kMaxStoredLeaves = 1u << 20;

}  // namespace

// A leaf count of zero becomes one, so there is a root to hold the secret. Five leaves round up to
// eight, giving 15 node slots with the encryption secret at node 7.
SecretTree::SecretTree(CipherSuite suite, ByteView encryption_secret, std::uint32_t leaf_count,
                       SecretTreeSettings settings)
    : suite_(suite), leaf_count_(leaf_count == 0 ? 1 : leaf_count), settings_(settings) {
  nodes_.resize(full_width(leaf_count_));
  nodes_[tm::root(std::bit_ceil(leaf_count_))] = SecretBytes(encryption_secret);
}

// With four leaves and only root 3 filled, seeding leaf 2 (node 4) climbs 4, 5, 3, then fills 1
// and 5, then 4 and 6. Nodes 1 and 6 keep their secrets, so leaf 3 later starts directly from node
// 6. If no secret is found up to the root, the slot stays empty and ratchet() reports the error.
void SecretTree::seed_leaf(LeafIndex leaf) {
  const std::uint32_t n = std::bit_ceil(leaf_count_);
  const tm::NodeIndex target = tm::leaf_to_node(leaf);
  // Lowest node on the way up that still holds its secret.
  tm::NodeIndex top = target;
  while (nodes_[top].empty()) {
    if (top == tm::root(n)) return;  // cannot happen while the leaf is unseeded
    top = tm::parent(top, n);
  }
  // Walk down, deriving both children and dropping each parent's secret.
  while (top != target) {
    const tm::NodeIndex l = tm::left(top);
    const tm::NodeIndex r = tm::right(top);
    nodes_[l] = suite_.expand_with_label(nodes_[top], "tree", kestrane::base::as_bytes("left"), suite_.hash_size());
    nodes_[r] = suite_.expand_with_label(nodes_[top], "tree", kestrane::base::as_bytes("right"), suite_.hash_size());
    nodes_[top].clear();
    top = tm::in_subtree(target, l) ? l : r;
  }
  // Both ratchets are seeded together because the leaf's node secret is cleared right after and
  // could not seed the second one later.
  Leaf& slot = leaves_[leaf];
  slot.handshake = Ratchet{0, suite_.expand_with_label(nodes_[target], "handshake", {}, suite_.hash_size()), {}, {}};
  slot.application = Ratchet{0, suite_.expand_with_label(nodes_[target], "application", {}, suite_.hash_size()), {}, {}};
  nodes_[target].clear();
}

// The bound is the real leaf count, not the padded width: in a tree of five, leaf 5 is refused
// although its node exists. The check comes before leaves_ is indexed, since indexing inserts an
// entry.
Result<SecretTree::Ratchet*> SecretTree::ratchet(LeafIndex leaf, RatchetType type) {
  if (leaf >= leaf_count_) {
    return fail(ErrorCode::InvalidMessage,
                "leaf " + std::to_string(leaf) + " is outside a tree of " + std::to_string(leaf_count_) + " leaves");
  }
  Leaf& slot = leaves_[leaf];
  if (!slot.handshake) seed_leaf(leaf);
  auto& r = type == RatchetType::Handshake ? slot.handshake : slot.application;
  if (!r) return fail(ErrorCode::InvalidMessage, "leaf ratchet unavailable");
  return &*r;
}

// Leaves the ratchet where it is; the caller must advance it afterwards, or the same key comes out
// again.
RatchetKey SecretTree::derive_key(const Ratchet& r) const {
  return {r.next_generation, suite_.derive_tree_secret(r.secret, "key", r.next_generation, suite_.key_size()),
          suite_.derive_tree_secret(r.secret, "nonce", r.next_generation, suite_.nonce_size())};
}

// The step mixes in the generation being left, so the secret is replaced before the counter moves.
// reserve repeats this derivation and must stay in step with it.
void SecretTree::advance(Ratchet& r) const {
  r.secret = suite_.derive_tree_secret(r.secret, "secret", r.next_generation, suite_.hash_size());
  ++r.next_generation;
  // Caught up: the state in memory is the reserved one now.
  if (r.reserved && r.next_generation >= r.reserved->generation) r.reserved.reset();
}

// The key is not put into retained, so the caller holds the result of this draw and key_for on
// that generation gives GenerationConsumed. Stopping at UINT32_MAX keeps the counter from wrapping
// to 0.
Result<RatchetKey> SecretTree::next_key(LeafIndex leaf, RatchetType type) {
  auto r = ratchet(leaf, type);
  if (!r) return std::unexpected(r.error());
  Ratchet& ratchet = **r;
  if (ratchet.next_generation == UINT32_MAX) return fail(ErrorCode::GenerationTooFar, "ratchet exhausted");
  RatchetKey key = derive_key(ratchet);
  advance(ratchet);
  return key;
}

Result<RatchetKey> SecretTree::key_for(LeafIndex leaf, RatchetType type, std::uint32_t generation) {
  auto r = ratchet(leaf, type);
  if (!r) return std::unexpected(r.error());
  Ratchet& ratchet = **r;
  // The last generation cannot be derived past, as in next_key.
  if (generation == UINT32_MAX) return fail(ErrorCode::GenerationTooFar, "ratchet exhausted");
  if (generation < ratchet.next_generation) {
    auto it = ratchet.retained.find(generation);
    if (it == ratchet.retained.end()) {
      return fail(ErrorCode::GenerationConsumed,
                  "generation " + std::to_string(generation) + " was used or is no longer kept");
    }
    return it->second;
  }
  // The subtraction cannot wrap, as lower generations returned above. With next 0 and a distance
  // of 1000, generation 1000 passes and 1001 is refused before any derivation.
  if (generation - ratchet.next_generation > settings_.maximum_forward_distance) {
    return fail(ErrorCode::GenerationTooFar, "generation " + std::to_string(generation) + " is more than " +
                                                 std::to_string(settings_.maximum_forward_distance) +
                                                 " ahead of " + std::to_string(ratchet.next_generation));
  }
  // Keep only what can still arrive within the tolerance of the newest.
  const std::uint32_t oldest_kept =
      generation > settings_.out_of_order_tolerance ? generation - settings_.out_of_order_tolerance : 0;
  // With tolerance 32, next 0 and generation 40, oldest_kept is 8: generations 0 to 7 are stepped
  // over, 8 to 40 are stored, and next becomes 41. Everything retained earlier lies below next,
  // hence below the window, so it can all go.
  if (ratchet.next_generation < oldest_kept) {
    ratchet.retained.clear();
    // Skip the generations below the window without keeping their keys.
    while (ratchet.next_generation < oldest_kept) advance(ratchet);
  } else {
    // Continuing with next 41 and generation 45, the window starts at 13, so the keys of 8 to 12
    // are dropped.
    ratchet.retained.erase(ratchet.retained.begin(), ratchet.retained.lower_bound(oldest_kept));
  }
  // Ends because generation is below UINT32_MAX here; the requested key is stored as well, and
  // stays until consume or the window removes it.
  while (ratchet.next_generation <= generation) {
    RatchetKey key = derive_key(ratchet);
    ratchet.retained.emplace(key.generation, std::move(key));
    advance(ratchet);
  }
  return ratchet.retained.at(generation);
}

void SecretTree::consume(LeafIndex leaf, RatchetType type, std::uint32_t generation) {
  if (Ratchet* r = seeded(leaf, type)) r->retained.erase(generation);
}

SecretTree::Ratchet* SecretTree::seeded(LeafIndex leaf, RatchetType type) {
  const auto it = leaves_.find(leaf);
  if (it == leaves_.end()) return nullptr;
  auto& r = type == RatchetType::Handshake ? it->second.handshake : it->second.application;
  return r ? &*r : nullptr;
}

// The cast is harmless because the other overload does no more than look up, and the result is
// const again.
const SecretTree::Ratchet* SecretTree::seeded(LeafIndex leaf, RatchetType type) const {
  return const_cast<SecretTree*>(this)->seeded(leaf, type);
}

// With next 5 and ahead 10, a copy of the secret is stepped through generations 5 to 14 and stored
// as the secret of 15, while the ratchet itself stays at 5. An ahead of zero, or a ratchet with no
// room left, removes the earlier reservation.
Result<void> SecretTree::reserve(LeafIndex leaf, RatchetType type, std::uint32_t ahead) {
  auto r = ratchet(leaf, type);
  if (!r) return std::unexpected(r.error());
  Ratchet& ratchet = **r;
  // The last generation is never handed out (next_key refuses it), so a
  // reservation stops short of it too.
  const std::uint32_t room = UINT32_MAX - 1 - std::min(ratchet.next_generation, UINT32_MAX - 1);
  const std::uint32_t target = ratchet.next_generation + std::min(ahead, room);
  if (target <= ratchet.next_generation) {
    ratchet.reserved.reset();
    return {};
  }
  SecretBytes secret = ratchet.secret;
  for (std::uint32_t g = ratchet.next_generation; g < target; ++g) {
    secret = suite_.derive_tree_secret(secret, "secret", g, suite_.hash_size());
  }
  ratchet.reserved = Reservation{target, std::move(secret)};
  return {};
}

void SecretTree::drop_reservation(LeafIndex leaf, RatchetType type) {
  if (Ratchet* r = seeded(leaf, type)) r->reserved.reset();
}

std::uint32_t SecretTree::reserved_ahead(LeafIndex leaf, RatchetType type) const {
  const Ratchet* r = seeded(leaf, type);
  if (!r || !r->reserved || r->reserved->generation <= r->next_generation) return 0;
  return r->reserved->generation - r->next_generation;
}

Bytes SecretTree::serialize() const {
  TlsWriter w;
  w.u8(kStateVersion);
  w.u16(suite_.id());
  w.u32(leaf_count_);
  w.u32(settings_.out_of_order_tolerance);
  w.u32(settings_.maximum_forward_distance);
  w.vector([&] {
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].empty()) continue;
      w.u32(i);
      w.opaque(nodes_[i]);
    }
  });
  auto write_ratchet = [&](LeafIndex leaf, RatchetType type, const Ratchet& r) {
    // A reservation is written as the ratchet's place: a reload starts past it.
    const bool ahead = r.reserved && r.reserved->generation > r.next_generation;
    w.u32(leaf);
    w.u8(static_cast<std::uint8_t>(type));
    // Place and secret must come from the same source, or the reload would derive wrong keys. With
    // next 5 and a reservation at 15, a reloaded tree draws 15 first and treats 5 to 14 as
    // consumed.
    w.u32(ahead ? r.reserved->generation : r.next_generation);
    w.opaque(ahead ? r.reserved->secret : r.secret);
    w.vector([&] {
      for (const auto& [generation, key] : r.retained) {
        w.u32(generation);
        w.opaque(key.key);
        w.opaque(key.nonce);
      }
    });
  };
  w.vector([&] {
    for (const auto& [i, leaf] : leaves_) {
      if (leaf.handshake) write_ratchet(i, RatchetType::Handshake, *leaf.handshake);
      if (leaf.application) write_ratchet(i, RatchetType::Application, *leaf.application);
    }
  });
  return w.take();
}

Result<SecretTree> SecretTree::deserialize(ByteView bytes) {
  TlsReader r(bytes);
  // The ok() test keeps a failed read from being reported as a wrong version.
  if (r.u8() != kStateVersion && r.ok()) r.fail("unknown secret tree state version");
  const CipherSuiteId suite_id = r.u16();
  const std::uint32_t leaf_count = r.u32();
  SecretTreeSettings settings;
  settings.out_of_order_tolerance = r.u32();
  settings.maximum_forward_distance = r.u32();
  if (!r.ok()) return std::unexpected(*r.error());
  auto suite = CipherSuite::from_id(suite_id);
  if (!suite) return std::unexpected(suite.error());
  // Refuse sizes no stored state can have before allocating for them.
  if (leaf_count == 0 || leaf_count > kMaxStoredLeaves) {
    return fail(ErrorCode::Decode, "secret tree state has an impossible leaf count");
  }
  if (!ratchet_settings_in_bounds(settings)) {
    return fail(ErrorCode::Decode, "secret tree state has a ratchet window too large");
  }
  // The constructor is used for its sizing; the nodes are then reset so that the stored entries
  // alone fill them.
  SecretTree tree(*suite, {}, leaf_count, settings);
  tree.nodes_.assign(tree.nodes_.size(), SecretBytes{});
  r.vector([&](TlsReader& body) {
    const std::uint32_t index = body.u32();
    SecretBytes secret{ByteView(body.opaque())};
    if (body.ok() && index >= tree.nodes_.size()) body.fail("node index out of range");
    if (body.ok()) tree.nodes_[index] = std::move(secret);
  });
  r.vector([&](TlsReader& body) {
    const LeafIndex leaf = body.u32();
    const std::uint8_t type = body.u8();
    Ratchet ratchet;
    ratchet.next_generation = body.u32();
    ratchet.secret = SecretBytes(ByteView(body.opaque()));
    body.vector([&](TlsReader& keys) {
      RatchetKey key;
      key.generation = keys.u32();
      key.key = SecretBytes(ByteView(keys.opaque()));
      key.nonce = SecretBytes(ByteView(keys.opaque()));
      ratchet.retained.emplace(key.generation, std::move(key));
    });
    if (body.ok() && (leaf >= leaf_count || type > 1)) body.fail("ratchet entry out of range");
    // Leaves before leaves_ is indexed, so a bad entry creates no leaf. For a repeated leaf and
    // type, the later entry replaces the earlier.
    if (!body.ok()) return;
    auto& slot = type == 0 ? tree.leaves_[leaf].handshake : tree.leaves_[leaf].application;
    slot = std::move(ratchet);
  });
  if (r.ok() && !r.empty()) r.fail("trailing bytes after secret tree state");
  if (!r.ok()) return std::unexpected(*r.error());
  return tree;
}

// The min keeps the sample inside a short ciphertext: with a 32-byte hash, 100 bytes give a sample
// of 32 and 20 bytes give all 20.
SenderDataKey derive_sender_data_key(const CipherSuite& suite, ByteView sender_data_secret, ByteView ciphertext) {
  const ByteView sample = ciphertext.first(std::min(ciphertext.size(), suite.hash_size()));
  return {suite.expand_with_label(sender_data_secret, "key", sample, suite.key_size()),
          suite.expand_with_label(sender_data_secret, "nonce", sample, suite.nonce_size())};
}

}  // namespace rfc9420
