// Group::load over edited stored records: a two-member group is stored, then
// one of its records is replaced by the input or has the input's byte edits
// applied (inside its JSON wrapper, so the edits reach the record itself).
// Whatever loads must encrypt, store and load again at the same epoch.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "base/fake_env.h"
#include "fuzz_storage.h"
#include "rfc9420/group.h"

namespace {

using namespace rfc9420;

constexpr std::uint64_t kNow = 1'700'000'000;

struct World {
  kestrane::base::FakeEnv env{1'700'000'000'000, 11};
  SignatureKeyPair alice_signer;
  fuzzing::MapStorage stored;
  Bytes group_id{'g', 'r', 'o', 'u', 'p', ':', 'x'};

  World() {
    const CipherSuite suite = CipherSuite::suite1();
    alice_signer = suite.generate_signature_key_pair(env).value();
    const auto bob_signer = suite.generate_signature_key_pair(env).value();
    KeyPackageOptions options;
    options.lifetime = {0, kNow * 2};
    const auto bob = build_key_package(suite, Credential::basic({'b'}), bob_signer, options, env).value();
    Group alice = Group::create(suite, group_id, Credential::basic({'a'}), alice_signer, {{0, kNow * 2}, {}, {}},
                                {}, {}, env)
                      .value();
    (void)alice.commit({{bob.key_package}, {}, {}, true, {}}, alice_signer, env).value();
    alice.merge_pending_commit().value();
    (void)alice.encrypt(ByteView{}, alice_signer, {}, env).value();
    alice.store(stored).value();
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  World& w = world();
  fuzzing::MapStorage storage = w.stored;
  // Byte 0 picks the record, byte 1 how it is edited.
  auto it = storage.records.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(data[0] % storage.records.size()));
  Bytes& record = it->second;
  const std::uint8_t* rest = data + 2;
  const std::size_t rest_size = size - 2;
  switch (data[1] % 3) {
    case 0: record.assign(rest, rest + rest_size); break;
    case 1: record = fuzzing::xor_edits(record, rest, rest_size); break;
    default: {
      auto inner = parse_json_bytes_value(record);
      if (!inner) return 0;
      const std::string json = json_bytes_value(fuzzing::xor_edits(*inner, rest, rest_size));
      record.assign(json.begin(), json.end());
    }
  }
  auto loaded = Group::load(storage, w.group_id);
  if (!loaded || !*loaded) return 0;
  Group group = std::move(**loaded);
  (void)group.leaves();
  (void)group.encrypt(ByteView{}, w.alice_signer, {}, w.env);
  fuzzing::MapStorage again;
  if (!group.store(again)) return 0;
  auto reloaded = Group::load(again, w.group_id);
  if (!reloaded || !*reloaded || (*reloaded)->epoch() != group.epoch()) __builtin_trap();
  return 0;
}
