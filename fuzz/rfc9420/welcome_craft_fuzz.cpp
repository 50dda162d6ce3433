// Welcomes from a hostile inviter: the GroupInfo is whatever the input makes
// of a valid one (byte edits, or the input itself), then its tree hash and
// confirmation tag are made to match when asked, and it is signed, sealed and
// its group secrets encrypted exactly as an honest inviter would, so the
// joiner's checks past the cryptography see the hostile content. A Welcome
// that stages must install into a group that encrypts, stores and loads.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/fake_env.h"
#include "fuzz_storage.h"
#include "rfc9420/group.h"
#include "rfc9420/key_schedule.h"

namespace {

using namespace rfc9420;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kGroupInfoLabel = "GroupInfoTBS";
constexpr std::string_view kWelcomeLabel = "Welcome";

enum Flags : std::uint8_t {
  kRawInfo = 0x01,       // the input is the GroupInfo; else edits of the valid one
  kFixTreeHash = 0x02,   // recompute the context's tree hash from the tree extension
  kFixTag = 0x04,        // recompute the confirmation tag
  kPathSecret = 0x08,    // send a path secret too
  kUnsigned = 0x10,      // leave the signature as it is
};

struct World {
  kestrane::base::FakeEnv env{1'700'000'000'000, 7};
  CipherSuite suite = CipherSuite::suite1();
  SignatureKeyPair mallory;
  KeyPackageWithKeys carol;
  Bytes info;  // the honest GroupInfo of a commit adding Carol

  World() {
    mallory = suite.generate_signature_key_pair(env).value();
    const auto carol_signer = suite.generate_signature_key_pair(env).value();
    KeyPackageOptions options;
    options.lifetime = {0, kNow * 2};
    carol = build_key_package(suite, Credential::basic({'c'}), carol_signer, options, env).value();
    Group g = Group::create(suite, {'g'}, Credential::basic({'m'}), mallory, {{0, kNow * 2}, {}, {}}, {}, {}, env)
                  .value();
    const CommitResult add = g.commit({{carol.key_package}, {}, {}, true, {}}, mallory, env).value();
    info = encode(*add.group_info);
  }
};

World& world() {
  static World w;
  return w;
}

std::optional<Welcome> hostile_welcome(GroupInfo info, std::uint8_t flags) {
  World& w = world();
  const CipherSuite& suite = w.suite;
  const Bytes joiner(suite.hash_size(), 0x5a);
  const Bytes zero(suite.hash_size(), 0);
  if (flags & kFixTreeHash) {
    if (const Extension* ext = find_extension(info.extensions, extension_type::kRatchetTree)) {
      auto nodes = decode<RatchetTreeNodes>(ext->extension_data);
      if (nodes) {
        auto tree = RatchetTree::from_nodes(*nodes);
        if (tree) info.group_context.tree_hash = tree->tree_hash(suite);
      }
    }
  }
  if (flags & kFixTag) {
    const SecretBytes epoch = derive_epoch_secret(suite, joiner, zero, info.group_context);
    const EpochSecrets secrets = derive_epoch_secrets(suite, epoch.view());
    info.confirmation_tag =
        make_confirmation_tag(suite, secrets.confirmation_key.view(), info.group_context.confirmed_transcript_hash);
  }
  if (!(flags & kUnsigned)) {
    auto signature = suite.sign_with_label(w.mallory.private_key, kGroupInfoLabel, info.to_be_signed());
    if (!signature) return std::nullopt;
    info.signature = std::move(*signature);
  }
  const WelcomeKey key = derive_welcome_key(suite, derive_welcome_secret(suite, joiner, zero).view());
  auto sealed = suite.seal(key.key.view(), key.nonce.view(), {}, encode(info));
  if (!sealed) return std::nullopt;
  Welcome welcome;
  welcome.cipher_suite = suite.id();
  welcome.encrypted_group_info = std::move(*sealed);
  GroupSecrets secrets;
  secrets.joiner_secret = joiner;
  if (flags & kPathSecret) secrets.path_secret = PathSecret{Bytes(suite.hash_size(), 0x33)};
  auto ct = suite.encrypt_with_label(w.carol.key_package.init_key, kWelcomeLabel, welcome.encrypted_group_info,
                                     encode(secrets), w.env);
  if (!ct) return std::nullopt;
  welcome.secrets.push_back({suite.make_key_package_ref(encode(w.carol.key_package)), std::move(*ct)});
  return welcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const Bytes bytes = (flags & kRawInfo) ? Bytes(data + 1, data + size)
                                          : fuzzing::xor_edits(world().info, data + 1, size - 1);
  auto info = decode<GroupInfo>(bytes);
  if (!info) return 0;
  auto welcome = hostile_welcome(std::move(*info), flags);
  if (!welcome) return 0;
  auto staged = StagedWelcome::stage(*welcome, [](ByteView) -> Result<std::optional<KeyPackageWithKeys>> {
    return std::optional<KeyPackageWithKeys>{world().carol};
  });
  if (!staged) return 0;
  (void)staged->leaves();
  fuzzing::MapStorage storage;
  Group carol = std::move(*staged).install();
  (void)carol.encrypt(ByteView{}, world().mallory, {}, world().env);
  if (!carol.store(storage)) return 0;
  auto loaded = Group::load(storage, carol.group_id());
  if (!loaded || !*loaded || (*loaded)->epoch() != carol.epoch()) __builtin_trap();
  return 0;
}
