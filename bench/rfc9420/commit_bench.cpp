// Commit (adding one member) in a populated group: members have committed
// in turn so that every node on the committer's copath is filled, as in a
// group that has lived a while. Printed beside its floor, measured in the
// same run: its HPKE encryptions (one per node of the copath resolutions,
// one for the Welcome) and one Ed25519 signature (`times_floor`). Beside it
// the whole of the cryptography such a commit cannot do without
// (`times_crypto`): the floor's HPKE with the Welcome's real context (its
// encrypted GroupInfo, which holds the ratchet tree), a key pair derived for
// each node of the new path and a fresh one for the leaf, three signatures
// (leaf, commit, GroupInfo over the tree) and the GroupInfo's AEAD seal.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <memory>

#include "crypto/hpke.h"
#include "crypto/x25519.h"
#include "rfc9420/group.h"
#include "base/env.h"
#include "crypto/random.h"

namespace rfc9420 {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().display());
  return std::move(*r);
}

struct Member {
  SignatureKeyPair signer;
  Credential credential;
  std::optional<KeyPackageWithKeys> bundle;
  std::optional<Group> group;
};

Member new_member(int n) {
  Member m{CipherSuite::suite1().generate_signature_key_pair(kestrane::crypto::Random(*kestrane::base::system_env())).value(),
           Credential::basic(kestrane::base::to_bytes("member-" + std::to_string(n))), {}, {}};
  KeyPackageOptions options;
  options.lifetime = {0, kNow * 2};
  m.bundle = build_key_package(CipherSuite::suite1(), m.credential, m.signer, options, kestrane::crypto::Random(*kestrane::base::system_env())).value();
  return m;
}

struct Populated {
  Member creator;
  std::size_t hpke_count = 0;
  std::size_t path_length = 0;
  std::size_t group_info_bytes = 0;
};

// The creator adds everyone, then the members heading each subtree of the
// creator's copath (leaves 1, 2, 4, ...) join and commit in turn, every
// other participant processing each commit.
const Populated& populated(int size) {
  static std::map<int, std::unique_ptr<Populated>> cache;
  auto& slot = cache[size];
  if (slot) return *slot;
  slot = std::make_unique<Populated>();
  Populated& p = *slot;
  p.creator = new_member(0);
  p.creator.group = Group::create(CipherSuite::suite1(), kestrane::base::to_bytes("group:populated"),
                                  p.creator.credential, p.creator.signer, {{0, kNow * 2}, {}, {}}, {}, {}, kestrane::crypto::Random(*kestrane::base::system_env()))
                        .value();
  std::vector<Member> members;
  CommitRequest adds;
  for (int i = 1; i < size; ++i) {
    members.push_back(new_member(i));
    adds.adds.push_back(members.back().bundle->key_package);
  }
  const CommitResult added = p.creator.group->commit(adds, p.creator.signer, kestrane::crypto::Random(*kestrane::base::system_env())).value();
  if (auto m = p.creator.group->merge_pending_commit(); !m) throw std::runtime_error("add merge: " + m.error().display());
  const Welcome& welcome = std::get<Welcome>(added.welcome->body);

  std::vector<Member*> active{&p.creator};
  for (int leaf = 1; leaf < size; leaf *= 2) {
    Member& m = members[static_cast<std::size_t>(leaf - 1)];
    // Joins at the epoch of the Welcome, then catches up on the commits since.
    const Bytes ref = CipherSuite::suite1().make_key_package_ref(encode(m.bundle->key_package));
    m.group = must(StagedWelcome::stage(welcome,
                                        [&](ByteView candidate) -> Result<std::optional<KeyPackageWithKeys>> {
                                          if (!std::ranges::equal(candidate, ref)) return std::nullopt;
                                          return std::optional<KeyPackageWithKeys>{*m.bundle};
                                        }),
                   "join")
                  .install();
    active.push_back(&m);
  }
  // Replays the commits to the late joiners: each joined at the Welcome's
  // epoch, so every member processes every commit made after it.
  for (std::size_t c = 1; c < active.size(); ++c) {
    Member& committer = *active[c];
    const CommitResult r = must(committer.group->commit({{}, {}, {}, true, {}}, committer.signer, kestrane::crypto::Random(*kestrane::base::system_env())), "commit");
    if (auto m = committer.group->merge_pending_commit(); !m) throw std::runtime_error("own merge: " + m.error().display());
    for (Member* other : active) {
      if (other == &committer) continue;
      auto processed = must(other->group->process(r.commit), "process");
      auto merged = other->group->merge_staged_commit(*std::get<std::shared_ptr<StagedCommit>>(processed.content));
      if (!merged) throw std::runtime_error(merged.error().display());
    }
  }
  const RatchetTree& tree = p.creator.group->tree();
  for (NodeIndex c : tree.filtered_copath(p.creator.group->own_leaf_index())) p.hpke_count += tree.resolution(c).size();
  p.hpke_count += 1;  // the Welcome's group secrets
  p.path_length = tree.filtered_direct_path(p.creator.group->own_leaf_index()).size();
  p.group_info_bytes = tree.encoded_nodes().size() + 200;  // the tree and the rest of the GroupInfo
  // As in a group that has sent a Welcome since its last commits: the nodes'
  // encodings for the ratchet_tree extension are kept, and only the path a
  // commit replaces is encoded again.
  benchmark::DoNotOptimize(tree.encoded_nodes());
  return p;
}

// Out of line, so that a profile (callgrind --toggle-collect) can take the
// timed commit apart from the commits that populate the group.
[[gnu::noinline]] bool commit_add_one(Group& g, const KeyPackageToAdd& kp, const SignatureKeyPair& signer) {
  auto result = g.commit({{kp}, {}, {}, true, {}}, signer, kestrane::crypto::Random(*kestrane::base::system_env()));
  return result && g.merge_pending_commit();
}

// The floor's parts and the rest of a commit's cryptography, at the sizes a
// commit works on; out of line like commit_add_one.
class CommitCrypto {
 public:
  explicit CommitCrypto(const Populated& p)
      : p_(p),
        recipient_(kestrane::crypto::X25519PrivateKey::generate(random()).value().public_key()),
        welcome_context_(p.group_info_bytes, 3),
        group_info_(p.group_info_bytes, 4) {
    sign_key_ = EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, p.creator.signer.private_key.data(), 32);
    signer_ = EVP_MD_CTX_new();
    EVP_DigestSignInit_ex(signer_, nullptr, nullptr, nullptr, nullptr, sign_key_, nullptr);
  }
  ~CommitCrypto() {
    EVP_MD_CTX_free(signer_);
    EVP_PKEY_free(sign_key_);
  }
  CommitCrypto(const CommitCrypto&) = delete;
  CommitCrypto& operator=(const CommitCrypto&) = delete;

  // HPKE seals of a path secret.
  [[gnu::noinline]] void hpke(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(kestrane::crypto::hpke_seal_base(kestrane::crypto::AeadAlgorithm::Aes128Gcm, recipient_,
                                                                info_, {}, secret_, random()));
    }
  }
  [[gnu::noinline]] void sign(const Bytes& message) {
    std::uint8_t sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSign(signer_, sig, &len, message.data(), message.size());
    benchmark::DoNotOptimize(sig);
  }
  // Beyond the floor: the Welcome's HPKE with its real context, the path's
  // key pairs and the leaf's, two more signatures (one over the GroupInfo)
  // and the GroupInfo's seal.
  [[gnu::noinline]] void rest() {
    benchmark::DoNotOptimize(kestrane::crypto::hpke_seal_base(kestrane::crypto::AeadAlgorithm::Aes128Gcm, recipient_,
                                                              welcome_context_, {}, secret_, random()));
    for (std::size_t i = 0; i < p_.path_length; ++i) benchmark::DoNotOptimize(kestrane::crypto::hpke_derive_key_pair(secret_));
    benchmark::DoNotOptimize(kestrane::crypto::X25519PrivateKey::generate(random()));
    sign(message_);
    sign(group_info_);
    benchmark::DoNotOptimize(
        kestrane::crypto::aead_seal(kestrane::crypto::AeadAlgorithm::Aes128Gcm, aead_key_, aead_nonce_, {}, group_info_));
  }
  const Bytes& message() const { return message_; }

 private:
  static kestrane::crypto::Random random() { return kestrane::crypto::Random(*kestrane::base::system_env()); }

  const Populated& p_;
  kestrane::crypto::X25519PublicKey recipient_;
  const Bytes secret_ = Bytes(32, 7), info_ = Bytes(200, 1), message_ = Bytes(300, 2);
  const Bytes welcome_context_, group_info_;
  const Bytes aead_key_ = Bytes(16, 5), aead_nonce_ = Bytes(12, 6);
  EVP_PKEY* sign_key_ = nullptr;
  EVP_MD_CTX* signer_ = nullptr;
};

// The second argument: 0, the key package validated when it arrived (the
// layer admits every package before it adds it), so the commit checks only
// what depends on the group; 1, validated by the commit itself (two more
// signature verifications).
void BM_CommitAddOnePopulated(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Populated& p = populated(static_cast<int>(state.range(0)));
  const KeyPackage raw = new_member(-1).bundle->key_package;
  const KeyPackageToAdd kp = state.range(1) == 1
                                 ? KeyPackageToAdd(raw)
                                 : KeyPackageToAdd(must(validated_key_package(CipherSuite::suite1(), raw, kNow), "validate"));
  CommitCrypto crypto(p);
  double wrapper_ns = 0, floor_ns = 0, crypto_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Group g = *p.creator.group;
    state.ResumeTiming();
    auto t0 = Clock::now();
    if (!commit_add_one(g, kp, p.creator.signer)) {
      state.SkipWithError("commit failed");
      break;
    }
    auto t1 = Clock::now();
    // The floor's HPKE count less the Welcome's, which `rest` seals with its
    // real context.
    crypto.hpke(p.hpke_count - 1);
    auto t2 = Clock::now();
    crypto.hpke(1);
    auto t3 = Clock::now();
    crypto.sign(crypto.message());
    auto t4 = Clock::now();
    crypto.rest();
    auto t5 = Clock::now();
    wrapper_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    floor_ns += std::chrono::duration<double, std::nano>(t4 - t1).count();
    crypto_ns += std::chrono::duration<double, std::nano>((t2 - t1) + (t5 - t3)).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["hpke_count"] = static_cast<double>(p.hpke_count);
  state.counters["wrapper_ns"] = wrapper_ns / n;
  state.counters["floor_ns"] = floor_ns / n;
  state.counters["ratio"] = wrapper_ns > 0 ? floor_ns / wrapper_ns : 0;
  state.counters["times_floor"] = floor_ns > 0 ? wrapper_ns / floor_ns : 0;
  state.counters["crypto_ns"] = crypto_ns / n;
  state.counters["times_crypto"] = crypto_ns > 0 ? wrapper_ns / crypto_ns : 0;
}
BENCHMARK(BM_CommitAddOnePopulated)->ArgsProduct({{100, 1000}, {0, 1}})->Unit(benchmark::kMillisecond);

// What an Add's Welcome costs beyond the floor: the GroupInfo carries the
// whole ratchet tree, which is encoded, signed and sealed on every Add, so
// this part grows with the group while the HPKE count grows with its depth.
void BM_WelcomeTreeOfPopulated(benchmark::State& state) {
  const Populated& p = populated(static_cast<int>(state.range(0)));
  const CipherSuite& suite = CipherSuite::suite1();
  const Bytes key(16, 3), nonce(12, 4);
  std::size_t size = 0;
  for (auto _ : state) {
    const Bytes nodes = p.creator.group->tree().encoded_nodes();
    size = nodes.size();
    benchmark::DoNotOptimize(suite.sign_with_label(p.creator.signer.private_key, "GroupInfoTBS", nodes));
    benchmark::DoNotOptimize(suite.seal(key, nonce, {}, nodes));
  }
  state.counters["tree_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WelcomeTreeOfPopulated)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rfc9420
