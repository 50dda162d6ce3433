// The Nostr transport's costs beside their primitive floors, in one run:
// signing and verifying an event against SHA-256 with BIP-340 sign and
// verify; a sealed 1 KiB frame out (queue, encode, one-time key, ECDH,
// NIP-44, sign, relay text) against key generation, ECDH, NIP-44 and BIP-340
// alone; and the same frame in (unseal, decode, queue) against the NIP-44
// opening with its key agreement.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "../floor.h"
#include "base/base64.h"
#include "base/fake_env.h"
#include "base/hex.h"
#include "crypto/nip44.h"
#include "crypto/nostr_event.h"
#include "crypto/secp256k1.h"
#include "crypto/sha256.h"
#include "core/message_id.h"
#include "transport/nostr_transport.h"

namespace kestrane::transport {
namespace {

constexpr int kNostrBatch = 8;

// Every byte of the address is `seed`, so one seed gives the same address on every run, and the
// seeds 1 and 2 used below give two different peers.
std::string bench_address(std::uint8_t seed) {
  base::AddressBytes a{};
  a.fill(seed);
  return base::encode_address(a);
}

core::Message bench_message(const std::string& recipient, std::uint64_t n) {
  base::Uuid::Bytes16 b{};
  // Writes `n` big-endian into bytes 8 to 15, so each `n` gives a different id: 258 puts 1 in byte
  // 14 and 2 in byte 15. Byte 6 lies outside that range, so the version nibble set next leaves the
  // counter whole.
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  b[6] = 0x40;
  core::Message m{core::MessageId(b), core::UserId::create("alice").value(), core::UserId::create(recipient).value(),
                  core::AppId::create("chat").value(), core::MessagePriority::Medium, 0, 0, 0, 0,
                  core::ContentType::Text, {}, std::nullopt, std::nullopt, {}, true, std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt, false, std::nullopt};
  // The marker is 11 characters long, so 1,013 of filler bring the content to exactly 1,024 bytes,
  // the size of the floor's frame in the outbound benchmark.
  m.content = "__MLS_ENC__" + std::string(1024 - 11, 'x');
  return m;
}

void BM_NostrEventSignVerify(benchmark::State& state) {
  auto env = std::make_shared<base::FakeEnv>();
  const auto key = crypto::generate_nostr_keypair(crypto::Random(*env)).value();
  const std::string content(256, 'c');
  std::array<std::uint8_t, 32> aux{};
  // Moves on by one second per event. The creation time is part of what an event id hashes, so no
  // two rounds sign the same id.
  std::int64_t t = 1'700'000'000;
  bench::floor_ratio(
      state, kNostrBatch,
      [&] {
        auto e = crypto::sign_nostr_event(key, 1, {{"p", key.public_key_hex()}}, content, ++t).value();
        crypto::ReceivedNostrEvent r{e.id, e.pubkey, e.created_at, e.kind, crypto::nostr_tags_json(e.tags).value(),
                                     e.content, e.sig};
        benchmark::DoNotOptimize(crypto::verify_nostr_event(r));
      },
      [&] {
        // The floor hashes only the 256 content bytes and uses that one digest to sign and to
        // verify; building the event and writing its tags as JSON therefore count against the
        // library's side.
        const auto digest = crypto::sha256(base::as_bytes(content));
        auto sig = key.key_pair().sign(digest, aux).value();
        benchmark::DoNotOptimize(crypto::bip340_verify(key.public_key(), digest, sig));
      });
}
BENCHMARK(BM_NostrEventSignVerify);

void BM_NostrSealedFrameOut(benchmark::State& state) {
  auto env = std::make_shared<base::FakeEnv>();
  auto alice = NostrTransport::create(env, bench_address(1)).value();
  auto bob = NostrTransport::create(env, bench_address(2)).value();
  alice->set_status(TransportStatus::Available);
  alice->set_peer_key(bob->own_address_text(), bob->public_key_hex());
  // Decoded once before timing, so the floor's key agreement does not pay for reading hex.
  const auto bob_key = base::from_hex(bob->public_key_hex()).value();
  const base::Bytes frame(1024, 'x');
  // Raised before each send, so every round's message has its own id, starting from 1.
  std::uint64_t n = 0;
  bench::floor_ratio(
      state, kNostrBatch,
      [&] {
        (void)alice->send(bench_message(bob->own_address_text(), ++n));
        // The result is dereferenced unchecked on the next line, so each round relies on its own
        // send having produced an event.
        auto out = alice->get_next_signed_event().value();
        alice->confirm_sent(out->message_id);
        benchmark::DoNotOptimize(out);
      },
      [&] {
        auto one_time = crypto::generate_nostr_keypair(crypto::Random(*env)).value();
        auto ck = crypto::nip44_conversation_key(one_time, bob_key).value();
        auto content = crypto::nip44_encrypt(frame, ck, crypto::Random(*env)).value();
        benchmark::DoNotOptimize(crypto::sign_nostr_event(one_time, 1059, {{"p", "x"}}, std::move(content), 0));
      });
}
BENCHMARK(BM_NostrSealedFrameOut);

void BM_NostrSealedFrameIn(benchmark::State& state) {
  auto env = std::make_shared<base::FakeEnv>();
  auto alice = NostrTransport::create(env, bench_address(1)).value();
  auto bob = NostrTransport::create(env, bench_address(2)).value();
  // These same bytes are installed in bob and derived again for the floor, so both sides open the
  // payload with one key. The install has to come before alice is given bob's public key, or she
  // would seal to a different one.
  const base::Bytes secret(32, 7);
  (void)bob->install_signing_key(secret);
  const auto bob_key = crypto::derive_nostr_signing_key(secret).value();
  alice->set_status(TransportStatus::Available);
  alice->set_peer_key(bob->own_address_text(), bob->public_key_hex());
  (void)alice->send(bench_message(bob->own_address_text(), 1));
  const std::string relay_frame = alice->get_next_signed_event().value()->relay_frame;
  // A view into `relay_frame`, which must outlive it. Cutting the 9-character opening and the
  // closing bracket turns [\"EVENT\",{...}] into the bare {...} that the parser takes.
  std::string_view object = relay_frame;
  object.remove_prefix(std::string_view("[\"EVENT\",").size());
  object.remove_suffix(1);
  const auto event = crypto::parse_nostr_event(object).value();
  // The key that signed the event, which is the sender's one-time key and not a lasting one of
  // alice's; opening the payload needs it for the key agreement.
  const std::string author = *event.pubkey;
  // Decoded ahead of timing, so neither side is charged for base64.
  const base::Bytes payload = base::base64_decode(*event.content).value();
  bench::floor_ratio(
      state, kNostrBatch,
      [&] {
        (void)bob->on_data_received(bob->unseal_event_payload(author, payload));
        // Takes the message out in the round that delivered it, so deliveries do not pile up from
        // round to round.
        benchmark::DoNotOptimize(bob->receive());
      },
      [&] { benchmark::DoNotOptimize(crypto::nip44_decrypt(bob_key, author, payload)); });
}
BENCHMARK(BM_NostrSealedFrameIn);

}  // namespace
}  // namespace kestrane::transport
