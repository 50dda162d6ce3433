#pragma once

// Two Nostr transports on one fake clock, and what a host or a relay does
// with what they drain.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/address_text.h"
#include "base/base64.h"
#include "base/fake_env.h"
#include "base/hex.h"
#include "crypto/secp256k1.h"
#include "crypto/sha256.h"
#include "transport/nostr_transport.h"
#include "transport/transport_fixture.h"

namespace kestrane::transport::testing {

inline std::string nostr_address(std::uint8_t seed) {
  base::AddressBytes a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(seed + i * 7);
  return base::encode_address(a);
}

// A message from nobody in particular to `recipient` with the given content.
inline core::Message nostr_message(const std::string& recipient, std::uint8_t n, std::string content) {
  core::Message m = message_to(recipient, n);
  m.content = std::move(content);
  return m;
}

// The event inside ["EVENT", event].
inline nlohmann::json relay_event(const std::string& relay_frame) {
  auto frame = nlohmann::json::parse(relay_frame);
  EXPECT_TRUE(frame.is_array() && frame.size() == 2 && frame[0] == "EVENT") << relay_frame;
  return frame.at(1);
}

// NIP-01 from the event's own members, serialised here by the JSON library
// rather than the codec: the id is SHA-256 of [0,pubkey,created_at,kind,
// tags,content] and the signature BIP-340 over the id.
inline bool nostr_event_is_valid(const nlohmann::json& e) {
  const nlohmann::json canonical = {0, e.at("pubkey"), e.at("created_at"), e.at("kind"), e.at("tags"), e.at("content")};
  const auto digest = crypto::sha256(base::as_bytes(canonical.dump()));
  if (base::to_hex(digest) != e.at("id").get<std::string>()) return false;
  auto key_bytes = base::from_hex(e.at("pubkey").get<std::string>());
  auto sig = base::from_hex(e.at("sig").get<std::string>());
  if (!key_bytes || !sig) return false;
  auto key = crypto::XOnlyPublicKey::from_bytes(*key_bytes);
  return key && crypto::bip340_verify(*key, digest, *sig);
}

// What a host does with a received frame event: the content from base64,
// unsealed, then decoded.
inline std::optional<core::Message> open_relayed_frame(NostrTransport& receiver, const std::string& relay_frame) {
  const nlohmann::json e = relay_event(relay_frame);
  auto content = base::base64_decode(e.at("content").get<std::string>());
  if (!content) return std::nullopt;
  base::Bytes opened = receiver.unseal_event_payload(e.at("pubkey").get<std::string>(), std::move(*content));
  auto m = receiver.deserialize_message(opened);
  if (!m) return std::nullopt;
  return *m;
}

class NostrPairFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = NostrTransport::create(env, alice_address).value();
    bob = NostrTransport::create(env, bob_address).value();
  }

  std::shared_ptr<NostrTransport> available(std::shared_ptr<NostrTransport> t) {
    t->set_status(TransportStatus::Available);
    return t;
  }

  NostrOutbound drain(NostrTransport& t) {
    auto item = t.get_next_signed_event();
    EXPECT_TRUE(item && *item) << (item ? "nothing queued" : item.error().display());
    return item && *item ? **item : NostrOutbound{};
  }

  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  const std::string alice_address = nostr_address(1);
  const std::string bob_address = nostr_address(2);
  std::shared_ptr<NostrTransport> alice;
  std::shared_ptr<NostrTransport> bob;
};

}  // namespace kestrane::transport::testing
