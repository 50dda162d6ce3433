/*
 * Builds signed username claims for tests: a username and a time go in, a discovery record signed
 * with the claimant's identity key comes out, and then its serialized bytes. The address is
 * derived from the same identity key that signs, so record and signer agree.
 */
#pragma once

// Claimants with real identity keys and Nostr authors, and an owner
// over a real Nostr transport on a fake clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/address_text.h"
#include "base/fake_env.h"
#include "crypto/ed25519.h"
#include "crypto/nostr_keys.h"
#include "mls/discovery_record.h"
#include "mls/identity_services.h"
#include "protocol_api/event/protocol_event.h"
#include "transport/nostr_transport.h"

namespace kestrane::nostr_discovery::testing {

// Someone who claims usernames: an identity key and a Nostr author.
struct Claimant {
  crypto::Ed25519PrivateKey identity;
  crypto::NostrKeypair author;

  std::string author_hex() const { return author.public_key_hex(); }
  base::AddressBytes address() const { return mls::derive_address(identity.public_key().bytes()).value(); }

  mls::DiscoveryRecordV1 record(const std::string& username, std::uint64_t issued_at_ms) const {
    mls::DiscoveryRecordV1 r;
    r.v = 1;
    r.username = username;
    r.address = address();
    const auto& pk = identity.public_key().bytes();
    r.pubkey.assign(pk.begin(), pk.end());
    const auto& ak = author.public_key().bytes();
    r.nostr_author.assign(ak.begin(), ak.end());
    r.issued_at_ms = issued_at_ms;
    // The payload is built from the same fields that r carries, so the signature covers the
    // username, address, both keys and the time. Changing one of them afterwards leaves a record
    // whose signature no longer matches.
    auto payload =
        mls::discovery_record_signing_payload(username, r.address, r.pubkey, r.nostr_author, issued_at_ms).value();
    const auto sig = identity.sign(payload);
    r.sig.assign(sig.begin(), sig.end());
    return r;
  }
  base::Bytes claim(const std::string& username, std::uint64_t issued_at_ms) const {
    return base::to_bytes(mls::serialize_discovery_record(record(username, issued_at_ms)));
  }
};

inline Claimant make_claimant(base::Env& env) {
  // Braces evaluate from left to right, so the identity key is drawn from env before the author
  // key.
  return Claimant{crypto::Ed25519PrivateKey::generate(crypto::Random(env)).value(),
                  crypto::generate_nostr_keypair(crypto::Random(env)).value()};
}

// Equal seeds give equal addresses. No key pair stands behind such an address.
inline std::string discovery_address(std::uint8_t seed) {
  base::AddressBytes a{};
  a.fill(seed);
  return base::encode_address(a);
}

}  // namespace kestrane::nostr_discovery::testing
