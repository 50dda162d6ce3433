#pragma once

// The secret tree (RFC 9420 §9): per-leaf handshake and application
// ratchets seeded from the epoch's encryption secret.
//
// Node secrets are derived on demand and deleted as soon as both children
// exist; a ratchet keeps its current secret plus the keys of generations it
// skipped, within the out-of-order tolerance. A key that was used, or fell
// out of the window, is gone: asking for it again is GenerationConsumed.
//
// A ratchet may carry a reservation: the serialised state then names a
// later generation (with that generation's secret) than memory stands at,
// so that a sender writes its state once for a batch of messages and a
// reload starts past all of them. Memory keeps its own place; the
// reservation ends once the ratchet reaches it.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "rfc9420/cipher_suite.h"
#include "rfc9420/codec.h"
#include "rfc9420/types.h"

namespace rfc9420 {

enum class RatchetType : std::uint8_t { Handshake = 0, Application = 1 };

struct SecretTreeSettings {
  // How many generations below the newest one seen keep their keys for late
  // messages.
  std::uint32_t out_of_order_tolerance = 32;
  // How far past the next expected generation a message may jump.
  std::uint32_t maximum_forward_distance = 1000;

  bool operator==(const SecretTreeSettings&) const = default;
};

// The largest window either setting may take: each generation inside it can
// cost a key derivation per draw, so a stored state claiming more would let
// one message stall the receiver.
inline constexpr std::uint32_t kMaxRatchetWindow = 1u << 16;

inline bool ratchet_settings_in_bounds(const SecretTreeSettings& s) {
  return s.out_of_order_tolerance <= kMaxRatchetWindow && s.maximum_forward_distance <= kMaxRatchetWindow;
}

struct RatchetKey {
  std::uint32_t generation = 0;
  SecretBytes key;
  SecretBytes nonce;
};

class SecretTree {
 public:
  SecretTree(CipherSuite suite, ByteView encryption_secret, std::uint32_t leaf_count,
             SecretTreeSettings settings = {});

  std::uint32_t leaf_count() const { return leaf_count_; }
  const SecretTreeSettings& settings() const { return settings_; }

  // The key for the next message this leaf sends; the ratchet moves past it.
  Result<RatchetKey> next_key(LeafIndex leaf, RatchetType type);

  // The key of a received generation. It stays available until `consume`
  // deletes it, so a message that fails to decrypt costs no key.
  Result<RatchetKey> key_for(LeafIndex leaf, RatchetType type, std::uint32_t generation);
  void consume(LeafIndex leaf, RatchetType type, std::uint32_t generation);

  // Lets the serialised state stand `ahead` generations past the ratchet's
  // next one (fewer where the ratchet runs out); replaces any earlier
  // reservation of that ratchet.
  Result<void> reserve(LeafIndex leaf, RatchetType type, std::uint32_t ahead);
  void drop_reservation(LeafIndex leaf, RatchetType type);
  // Generations the serialised state stands past the ratchet's next one.
  std::uint32_t reserved_ahead(LeafIndex leaf, RatchetType type) const;

  // Opaque state for storage, read back by `deserialize`.
  Bytes serialize() const;
  static Result<SecretTree> deserialize(ByteView bytes);

 private:
  struct Reservation {
    std::uint32_t generation = 0;
    SecretBytes secret;  // the ratchet secret at `generation`
  };
  struct Ratchet {
    std::uint32_t next_generation = 0;
    SecretBytes secret;
    std::map<std::uint32_t, RatchetKey> retained;
    std::optional<Reservation> reserved;
  };
  struct Leaf {
    std::optional<Ratchet> handshake;
    std::optional<Ratchet> application;
  };

  Result<Ratchet*> ratchet(LeafIndex leaf, RatchetType type);
  // The ratchet when its leaf was seeded, else nothing.
  Ratchet* seeded(LeafIndex leaf, RatchetType type);
  const Ratchet* seeded(LeafIndex leaf, RatchetType type) const;
  void seed_leaf(LeafIndex leaf);
  RatchetKey derive_key(const Ratchet& r) const;
  void advance(Ratchet& r) const;

  CipherSuite suite_;
  std::uint32_t leaf_count_;
  SecretTreeSettings settings_;
  // Node secrets by node index; empty once used.
  std::vector<SecretBytes> nodes_;
  // Only the leaves seeded so far: a large group's epoch starts with none.
  std::map<LeafIndex, Leaf> leaves_;
};

// The AEAD key and nonce protecting a PrivateMessage's sender data, from
// the first Nh bytes of its content ciphertext (all of it when shorter).
struct SenderDataKey {
  SecretBytes key;
  SecretBytes nonce;
};
SenderDataKey derive_sender_data_key(const CipherSuite& suite, ByteView sender_data_secret, ByteView ciphertext);

}  // namespace rfc9420
