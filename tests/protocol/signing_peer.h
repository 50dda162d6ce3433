#pragma once

// A peer with a signing identity of its own, whose address is the sender of
// what it signs, for tests of what control admission makes of its frames.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/base64.h"
#include "crypto/ed25519.h"
#include "mls/canonical_payload.h"
#include "protocol/control_signing.h"
#include "protocol_fakes.h"

namespace kestrane::protocol::testing {

struct SigningPeer {
  explicit SigningPeer(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    key.emplace(crypto::Ed25519PrivateKey::from_seed(seed).value());
    address = base::encode_address(mls::derive_address_bytes(key->public_key().bytes()).value());
  }
  // A control to "alice" stamped `timestamp`, signed in the freshness-bound
  // form (`v2`) or the older one, from its own link (or as `as` claims).
  core::Message message(std::string content, std::int64_t timestamp, bool v2, std::optional<std::string> as = {}) {
    core::Message m = make_message(1, "alice");
    m.sender = user(as.value_or(address));
    m.transport_peer_id = m.sender.as_str();
    m.content = std::move(content);
    m.timestamp = timestamp;
    const base::Bytes bytes = (v2 ? control_signing_bytes_v2(m) : control_signing_bytes_v1(m)).value();
    const auto sig = key->sign(bytes);
    m.metadata["__ctrl_sig"] = base::base64_encode(sig);
    m.metadata["__ctrl_pk"] = base::base64_encode(key->public_key().bytes());
    return m;
  }
  std::optional<crypto::Ed25519PrivateKey> key;
  std::string address;
};

}  // namespace kestrane::protocol::testing
