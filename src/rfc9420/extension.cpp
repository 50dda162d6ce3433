/*
 * Reads and writes extensions as a 16-bit type followed by length-prefixed data, and answers
 * lookups over a list by scanning it.
 */
#include "rfc9420/extension.h"

#include <algorithm>

namespace rfc9420 {

void Extension::encode(TlsWriter& w) const {
  w.u16(extension_type);
  w.opaque(extension_data);
}

Extension Extension::decode(TlsReader& r) {
  Extension e;
  e.extension_type = r.u16();
  e.extension_data = r.opaque();
  return e;
}

const Extension* find_extension(const Extensions& extensions, ExtensionType type) {
  for (const auto& e : extensions) {
    // Points into the caller's vector, so it is valid only while that vector lives unchanged.
    if (e.extension_type == type) return &e;
  }
  return nullptr;
}

bool extension_types_unique(const Extensions& extensions) {
  std::vector<ExtensionType> types;
  types.reserve(extensions.size());
  for (const auto& e : extensions) types.push_back(e.extension_type);
  // Sorting this copy puts equal types side by side.
  std::sort(types.begin(), types.end());
  return std::adjacent_find(types.begin(), types.end()) == types.end();
}

}  // namespace rfc9420
