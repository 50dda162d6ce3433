// The secret tree's stored form and its key draws: the input is a stored
// tree (or byte edits of a valid one) followed by draws. Every draw must
// return, and the state must serialize to a form that reads back the same.

#include <cstddef>
#include <cstdint>

#include "fuzz_storage.h"
#include "rfc9420/secret_tree.h"

namespace {

using namespace rfc9420;

const Bytes& valid_tree() {
  static const Bytes stored = [] {
    SecretTree t(CipherSuite::suite1(), Bytes(32, 9), 5, {4, 64});
    (void)t.next_key(0, RatchetType::Application);
    (void)t.key_for(2, RatchetType::Handshake, 6);
    t.consume(2, RatchetType::Handshake, 4);
    return t.serialize();
  }();
  return stored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Byte 0: raw stored form or edits of the valid one; bytes 1-2: its length in the input.
  const std::size_t len = std::min<std::size_t>(size - 3, (std::size_t{data[1]} << 8) | data[2]);
  const std::uint8_t* body = data + 3;
  const Bytes stored = (data[0] & 1) ? Bytes(body, body + len) : fuzzing::xor_edits(valid_tree(), body, len);
  auto tree = SecretTree::deserialize(stored);
  if (!tree) return 0;
  // Draws: (op, leaf, u32 generation) in 6 bytes each.
  for (std::size_t i = 3 + len; i + 6 <= size; i += 6) {
    const LeafIndex leaf = data[i + 1];
    const auto type = (data[i] & 2) ? RatchetType::Handshake : RatchetType::Application;
    const std::uint32_t generation = (std::uint32_t{data[i + 2]} << 24) | (std::uint32_t{data[i + 3]} << 16) |
                                     (std::uint32_t{data[i + 4]} << 8) | data[i + 5];
    switch (data[i] % 3) {
      case 0: (void)tree->next_key(leaf, type); break;
      case 1: (void)tree->key_for(leaf, type, generation); break;
      default: tree->consume(leaf, type, generation); break;
    }
  }
  const Bytes out = tree->serialize();
  auto back = SecretTree::deserialize(out);
  if (!back || back->serialize() != out) __builtin_trap();
  return 0;
}
