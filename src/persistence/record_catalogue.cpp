/*
 * Turns a key type into its catalogue index and looks that index up in the sealed mask.
 */
#include "persistence/record_catalogue.h"

namespace kestrane::persistence {

std::uint8_t classify_protocol_state_key_type(std::string_view key_type) {
  for (std::size_t i = 0; i < kProtocolStateKeyTypes.size(); ++i)
    if (kProtocolStateKeyTypes[i].size() == key_type.size() && kProtocolStateKeyTypes[i] == key_type)
      return static_cast<std::uint8_t>(i);
  return kUnknownCategory;
}

bool is_sealed_category(std::uint8_t category) {
  // The bound is tested first because shifting a 32-bit mask by 255, the unknown category, is
  // undefined.
  return category < kProtocolStateKeyTypes.size() && ((kSealedCategoryMask >> category) & 1u) != 0;
}

}  // namespace kestrane::persistence
