// Sealing ahead of storage: the sender's ratchet written once per batch.
// A second member with a narrow forward window shows exactly which
// generation each message took: it refuses a message more than its window
// past the next one it expects, and any generation it already consumed.

#include <gtest/gtest.h>

#include "memory_storage.h"
#include "rfc9420/group.h"
#include "testing/system_random.h"

namespace rfc9420 {
namespace {

using testing::MemoryStorage;

constexpr std::uint64_t kReservationNow = 1'700'000'000;

// A storage whose writes of one label fail while `failing` is set.
class FlakyStorage final : public StorageProvider {
 public:
  Result<void> store(std::string_view label, std::string_view key, ByteView value) override {
    if (failing && label == storage_label::kMessageSecrets) return fail(ErrorCode::Storage, "disk full");
    return inner.store(label, key, value);
  }
  Result<std::optional<Bytes>> load(std::string_view label, std::string_view key) override {
    return inner.load(label, key);
  }
  Result<void> remove(std::string_view label, std::string_view key) override { return inner.remove(label, key); }
  MemoryStorage inner;
  bool failing = false;
};

// A sender and a receiver that follows at most `window` generations ahead.
struct ReservationPair {
  explicit ReservationPair(std::uint32_t window) {
    const CipherSuite& suite = CipherSuite::suite1();
    a_signer = suite.generate_signature_key_pair(kestrane::testing::system_random()).value();
    b_signer = suite.generate_signature_key_pair(kestrane::testing::system_random()).value();
    sender = Group::create(suite, kestrane::base::to_bytes("group:reserve"), Credential::basic(kestrane::base::to_bytes("a")),
                           a_signer, {{0, kReservationNow * 2}, {}, {}}, {}, {}, kestrane::testing::system_random())
                 .value();
    KeyPackageOptions options;
    options.lifetime = {0, kReservationNow * 2};
    auto bundle = build_key_package(suite, Credential::basic(kestrane::base::to_bytes("b")), b_signer, options,
                                    kestrane::testing::system_random())
                      .value();
    auto added = sender->commit({{bundle.key_package}, {}, {}, true, {}}, a_signer, kestrane::testing::system_random()).value();
    EXPECT_TRUE(sender->merge_pending_commit().has_value());
    GroupOptions narrow;
    narrow.sender_ratchet.maximum_forward_distance = window;
    receiver = StagedWelcome::stage(
                   std::get<Welcome>(added.welcome->body),
                   [&](ByteView) -> Result<std::optional<KeyPackageWithKeys>> { return std::optional{bundle}; },
                   std::nullopt, narrow)
                   .value()
                   .install();
    EXPECT_TRUE(sender->store(storage).has_value());
  }

  MlsMessage seal(std::uint32_t batch) {
    EXPECT_TRUE(sender->reserve_sending(storage, batch).has_value());
    auto m = sender->encrypt(kestrane::base::as_bytes("m"), a_signer, {}, kestrane::testing::system_random());
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
  bool opens(const MlsMessage& m) { return receiver->process(m).has_value(); }
  // A new process over the same storage, after a crash.
  void reload() { sender = std::move(*Group::load(storage, sender->group_id()).value()); }

  SignatureKeyPair a_signer, b_signer;
  FlakyStorage storage;
  std::optional<Group> sender, receiver;
};

TEST(SendingReservation, OneWritePerBatchAndACrashStartsPastIt) {
  ReservationPair p(/*window=*/3);
  const int before = p.storage.inner.stores;
  const MlsMessage m0 = p.seal(5), m1 = p.seal(5);
  EXPECT_EQ(p.storage.inner.stores, before + 1);
  EXPECT_EQ(p.sender->sending_reserved(), 3u);
  p.reload();
  // Generations 2 to 4 are never used: the first message after the crash is
  // generation 5, three past the receiver's next.
  const MlsMessage m5 = p.seal(5);
  EXPECT_TRUE(p.opens(m0));
  EXPECT_TRUE(p.opens(m1));
  EXPECT_TRUE(p.opens(m5));
}

TEST(SendingReservation, OtherWritesKeepItAndASpentOneIsMadeAgain) {
  ReservationPair p(/*window=*/1);
  const MlsMessage m0 = p.seal(3);
  // The message secrets written for another reason (a received message):
  // they still stand past the reservation, or the next message, sealed
  // without a write, would take a key a reload hands out again.
  ASSERT_TRUE(p.sender->store_message_secrets(p.storage).has_value());
  int stores = p.storage.inner.stores;
  const MlsMessage m1 = p.seal(3);
  EXPECT_EQ(p.storage.inner.stores, stores);
  p.reload();
  const MlsMessage m3 = p.seal(3);
  EXPECT_TRUE(p.opens(m0));
  EXPECT_TRUE(p.opens(m1));
  EXPECT_TRUE(p.opens(m3)) << "generation 3, one past the receiver's next";

  const MlsMessage m4 = p.seal(3), m5 = p.seal(3);
  EXPECT_EQ(p.sender->sending_reserved(), 0u);
  stores = p.storage.inner.stores;
  const MlsMessage m6 = p.seal(3);
  EXPECT_EQ(p.storage.inner.stores, stores + 1) << "a spent reservation is made again";
  for (const MlsMessage* m : {&m4, &m5, &m6}) EXPECT_TRUE(p.opens(*m));
}

TEST(SendingReservation, AFailedWriteReservesNothingAndAReleaseGivesBackTheRest) {
  ReservationPair p(/*window=*/0);
  p.storage.failing = true;
  EXPECT_FALSE(p.sender->reserve_sending(p.storage, 4).has_value());
  EXPECT_EQ(p.sender->sending_reserved(), 0u);
  p.storage.failing = false;
  const MlsMessage m0 = p.seal(4);
  ASSERT_TRUE(p.sender->release_sending(p.storage).has_value());
  EXPECT_EQ(p.sender->sending_reserved(), 0u);
  p.reload();
  const MlsMessage m1 = p.seal(4);
  EXPECT_TRUE(p.opens(m0));
  EXPECT_TRUE(p.opens(m1)) << "generation 1: nothing skipped after a release";
}

TEST(SendingReservation, ASecretTreeReloadsAtTheReservedGenerationsKey) {
  const CipherSuite& suite = CipherSuite::suite1();
  SecretTree sender(suite, Bytes(32, 4), 2), receiver(suite, Bytes(32, 4), 2);
  ASSERT_TRUE(sender.next_key(1, RatchetType::Application).has_value());
  ASSERT_TRUE(sender.reserve(1, RatchetType::Application, 7).has_value());
  EXPECT_EQ(sender.reserved_ahead(1, RatchetType::Application), 7u);
  auto reloaded = SecretTree::deserialize(sender.serialize()).value();
  EXPECT_EQ(reloaded.reserved_ahead(1, RatchetType::Application), 0u);
  const RatchetKey next = reloaded.next_key(1, RatchetType::Application).value();
  EXPECT_EQ(next.generation, 8u);
  const RatchetKey expected = receiver.key_for(1, RatchetType::Application, 8).value();
  EXPECT_EQ(next.key.view().size(), expected.key.view().size());
  EXPECT_TRUE(std::ranges::equal(next.key.view(), expected.key.view()));
  EXPECT_TRUE(std::ranges::equal(next.nonce.view(), expected.nonce.view()));
  // Memory goes on from where it stood; the reservation ends when reached.
  for (std::uint32_t g = 1; g < 8; ++g) EXPECT_EQ(sender.next_key(1, RatchetType::Application).value().generation, g);
  EXPECT_EQ(sender.reserved_ahead(1, RatchetType::Application), 0u);
}

}  // namespace
}  // namespace rfc9420
