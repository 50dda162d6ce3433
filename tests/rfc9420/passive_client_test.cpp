// The passive-client and welcome vectors: join by Welcome, then follow every
// commit and compare epoch authenticators.

#include <gtest/gtest.h>

#include <map>

#include "mls_vectors.h"
#include "rfc9420/group.h"
#include "rfc9420/transcript.h"

namespace rfc9420 {
namespace {

using testing::bytes;
using testing::hex;

struct PassiveTally : testing::CaseTally {
  std::map<std::string, int> reasons;
  int epochs = 0;              // commits processed and checked
  int epochs_before_skip = 0;  // of those, in cases skipped later
  // A derived destructor runs before its base's, so these detail lines are printed ahead of the
  // CaseTally total, while the name is still alive.
  ~PassiveTally() {
    std::printf("[ vectors  ]   %s: %d commits checked, %d of them in cases then skipped\n", name.c_str(), epochs,
                epochs_before_skip);
    for (const auto& [why, n] : reasons) std::printf("[ vectors  ]   %s: %d skipped (%s)\n", name.c_str(), n, why.c_str());
  }
  // Raises the total and the count for the reason together, so the reasons add up to the skipped
  // cases. Code that raised `skipped` directly would break that.
  void skip(const std::string& why) {
    ++skipped;
    ++reasons[why];
  }
};

// Plays a client that never sends: it joins from the Welcome, then processes and merges one commit
// per epoch, comparing the epoch authenticator after each step. A case needing something
// unsupported is skipped with its reason; other errors fail the test.
void run_passive_client(const char* file, int expected_checked) {
  PassiveTally tally;
  tally.name = file;
  for (const auto& c : testing::load_mls_vectors(file)) {
    auto found = CipherSuite::from_id(c["cipher_suite"].get<CipherSuiteId>());
    if (!found) {
      tally.skip("other cipher suite");
      continue;
    }
    const CipherSuite& suite = *found;
    auto kp_message = decode<MlsMessage>(hex(c["key_package"]));
    ASSERT_TRUE(kp_message.has_value());
    KeyPackageWithKeys bundle{std::get<KeyPackage>(kp_message->body), SecretBytes(hex(c["init_priv"])),
                            SecretBytes(hex(c["encryption_priv"]))};
    // The Welcome addresses new members by this reference. It is computed over the key package
    // alone, not over the MlsMessage around it.
    const Bytes ref = suite.make_key_package_ref(encode(bundle.key_package));
    // An empty optional says the key package is not ours, which differs from a failed lookup. The
    // captures are references to this iteration's variables, so the function must not be kept
    // beyond it.
    auto find = [&](ByteView candidate) -> Result<std::optional<KeyPackageWithKeys>> {
      if (!std::ranges::equal(candidate, ref)) return std::optional<KeyPackageWithKeys>{};
      return std::optional<KeyPackageWithKeys>{bundle};
    };
    std::optional<RatchetTree> tree;
    // A null field leaves `tree` empty, and staging then has to find the tree in the Welcome
    // itself.
    if (!c["ratchet_tree"].is_null()) {
      tree = RatchetTree::from_nodes(decode<RatchetTreeNodes>(hex(c["ratchet_tree"])).value()).value();
    }
    auto welcome = decode<MlsMessage>(hex(c["welcome"]));
    ASSERT_TRUE(welcome.has_value());
    auto staged = StagedWelcome::stage(std::get<Welcome>(welcome->body), find, tree);
    // Only Unsupported counts as a skip. Any other error falls through to the assertion, so a real
    // failure to join cannot hide in the tally.
    if (!staged && staged.error().code == ErrorCode::Unsupported) {
      tally.skip(staged.error().message);
      continue;
    }
    ASSERT_TRUE(staged.has_value()) << "case " << tally.checked << ": " << staged.error().display();
    // Installing consumes the staged welcome, which must not be used afterwards.
    Group group = std::move(*staged).install();
    EXPECT_EQ(bytes(group.epoch_authenticator()), hex(c["initial_epoch_authenticator"]));

    bool unsupported = false;
    std::size_t epoch_index = 0;
    for (const auto& e : c["epochs"]) {
      if (!e["proposals"].empty()) {
        // Proposals sent apart and committed by reference: followed up to here.
        unsupported = true;
        tally.skip("by-reference proposals");
        // The index equals the number of commits already merged in this case. If the third epoch
        // is the first with separate proposals, it is 2, and those two are already included in
        // `epochs`.
        tally.epochs_before_skip += static_cast<int>(epoch_index);
        break;
      }
      auto commit = decode<MlsMessage>(hex(e["commit"]));
      ASSERT_TRUE(commit.has_value());
      auto processed = group.process(*commit);
      if (!processed && processed.error().code == ErrorCode::Unsupported) {
        unsupported = true;
        tally.skip(processed.error().message);
        break;
      }
      ASSERT_TRUE(processed.has_value()) << file << " case " << tally.checked << " epoch " << epoch_index << ": "
                                         << processed.error().display();
      auto* staged_commit = std::get_if<std::shared_ptr<StagedCommit>>(&processed->content);
      ASSERT_NE(staged_commit, nullptr);
      // The authenticator is compared only after the merge, because that is what moves the group
      // to the new epoch. The next commit in the list is made for that epoch, so leaving out a
      // merge would break the ones after it.
      ASSERT_TRUE(group.merge_staged_commit(**staged_commit).has_value());
      EXPECT_EQ(bytes(group.epoch_authenticator()), hex(e["epoch_authenticator"])) << "epoch " << epoch_index;
      ++epoch_index;
      ++tally.epochs;
    }
    // A case counts as checked only when it was followed to its last epoch.
    if (!unsupported) ++tally.checked;
  }
  EXPECT_EQ(tally.checked, expected_checked);
}

TEST(PassiveClient, Welcome) { run_passive_client("passive-client-welcome.json", 4); }
// Zero here means that no case is followed to its end. The comparisons made before a skip still
// fail the test when they differ.
TEST(PassiveClient, HandlingCommit) { run_passive_client("passive-client-handling-commit.json", 0); }
TEST(PassiveClient, Random) { run_passive_client("passive-client-random.json", 0); }

// welcome.json carries no ratchet tree, so its checks stop at the GroupInfo.
TEST(Welcome, Vectors) {
  testing::CaseTally tally{"welcome"};
  for (const auto& c : testing::load_mls_vectors("welcome.json")) {
    auto found = CipherSuite::from_id(c["cipher_suite"].get<CipherSuiteId>());
    if (!found) {
      ++tally.skipped;
      continue;
    }
    const CipherSuite& suite = *found;
    const auto kp = std::get<KeyPackage>(decode<MlsMessage>(hex(c["key_package"]))->body);
    const auto welcome = std::get<Welcome>(decode<MlsMessage>(hex(c["welcome"]))->body);
    const Bytes ref = suite.make_key_package_ref(encode(kp));
    const EncryptedGroupSecrets* ours = nullptr;
    for (const auto& s : welcome.secrets) {
      if (s.new_member == ref) ours = &s;
    }
    ASSERT_NE(ours, nullptr);
    // The encrypted group info is passed as context to the decryption, which ties these secrets to
    // this Welcome: with another group info the decryption would fail.
    auto plain = suite.decrypt_with_label(hex(c["init_priv"]), "Welcome", welcome.encrypted_group_info,
                                          ours->encrypted_group_secrets);
    ASSERT_TRUE(plain.has_value());
    auto secrets = decode<GroupSecrets>(*plain);
    ASSERT_TRUE(secrets.has_value());
    const Bytes zero(32, 0);
    // The same 32 bytes go into the epoch secret below; the two derivations must agree on this
    // input.
    const WelcomeKey key = derive_welcome_key(suite, derive_welcome_secret(suite, secrets->joiner_secret, zero));
    auto info_bytes = suite.open(key.key, key.nonce, {}, welcome.encrypted_group_info);
    ASSERT_TRUE(info_bytes.has_value());
    auto info = decode<GroupInfo>(*info_bytes);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(suite.verify_with_label(hex(c["signer_pub"]), "GroupInfoTBS", info->to_be_signed(), info->signature));
    // This derivation takes the group context from the decrypted GroupInfo, so it can only follow
    // the opening above. The confirmation tag then tells whether the derived epoch secrets match
    // the ones the sender had.
    const EpochSecrets epoch = derive_epoch_secrets(
        suite, derive_epoch_secret(suite, secrets->joiner_secret, zero, info->group_context));
    EXPECT_TRUE(verify_confirmation_tag(suite, epoch.confirmation_key,
                                        info->group_context.confirmed_transcript_hash, info->confirmation_tag));
    ++tally.checked;
  }
  EXPECT_EQ(tally.checked, 1);
}

}  // namespace
}  // namespace rfc9420
