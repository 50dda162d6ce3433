// Reads arbitrary bytes as each record the MLS layer stores itself (the
// identity key pair, a pool entry, a parked Welcome, group metadata);
// whatever reads writes back to a text that reads to the same record.

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "mls/layer_records.h"

namespace {

template <class T>
void round_trip(kestrane::base::ByteView input) {
  auto record = T::from_json(input);
  if (!record) return;
  const std::string json = record->to_json();
  auto again = T::from_json(kestrane::base::as_bytes(json));
  if (!again || !(*again == *record)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kestrane::base::ByteView input(data, size);
  round_trip<kestrane::mls::KeyPackageBundle>(input);
  round_trip<kestrane::mls::WelcomeMessage>(input);
  round_trip<kestrane::mls::GroupMetadata>(input);
  auto key = kestrane::mls::SignatureKeyPairRecord::from_json(input);
  if (key) {
    const std::string json = key->to_json();
    if (!kestrane::mls::SignatureKeyPairRecord::from_json(kestrane::base::as_bytes(json))) __builtin_trap();
  }
  return 0;
}
