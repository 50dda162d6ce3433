// Group::load over edited stored records: a two-member group is stored, then
// one of its records is replaced by the input or has the input's byte edits
// applied (inside its JSON wrapper, so the edits reach the record itself:
// the hex string of most records, the base64 nodes of the tree), or the tree
// is stored in the form earlier installs wrote, with the edits applied.
// Whatever loads must encrypt, store and load again at the same epoch.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "base/base64.h"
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
    TlsWriter old;
    alice.tree().to_nodes().encode(old);
    old.opaque(alice.tree().tree_hash(suite));
    earlier_tree = old.take();
  }
  // The tree record's content as earlier installs wrote it (inside a JSON
  // string of hex).
  Bytes earlier_tree;
};

constexpr std::string_view kTreeOpen = "{\"nodes\":\"";
constexpr std::string_view kTreeClose = "\"}";

// The record with the edits applied inside its wrapper; nothing when it has
// no wrapper the harness knows.
std::optional<Bytes> edited_inside(const Bytes& record, const std::uint8_t* edits, std::size_t size) {
  const std::string_view text = kestrane::base::as_chars(record);
  if (text.starts_with(kTreeOpen) && text.ends_with(kTreeClose)) {
    auto form = kestrane::base::base64_decode(text.substr(kTreeOpen.size(), text.size() - kTreeOpen.size() - kTreeClose.size()));
    if (!form) return std::nullopt;
    const std::string json = std::string(kTreeOpen) + kestrane::base::base64_encode(fuzzing::xor_edits(*form, edits, size)) +
                             std::string(kTreeClose);
    return Bytes(json.begin(), json.end());
  }
  auto inner = parse_json_bytes_value(record);
  if (!inner) return std::nullopt;
  const std::string json = json_bytes_value(fuzzing::xor_edits(*inner, edits, size));
  return Bytes(json.begin(), json.end());
}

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
  switch (data[1] % 4) {
    case 0: record.assign(rest, rest + rest_size); break;
    case 1: record = fuzzing::xor_edits(record, rest, rest_size); break;
    case 2: {
      auto edited = edited_inside(record, rest, rest_size);
      if (!edited) return 0;
      record = std::move(*edited);
      break;
    }
    default: {
      const std::string json = json_bytes_value(fuzzing::xor_edits(w.earlier_tree, rest, rest_size));
      storage.records[{std::string(storage_label::kTree), group_key_text(w.group_id)}] = Bytes(json.begin(), json.end());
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
