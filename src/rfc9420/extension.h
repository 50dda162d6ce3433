#pragma once

#include <optional>
#include <vector>

#include "rfc9420/codec.h"
#include "rfc9420/types.h"

namespace rfc9420 {

struct Extension {
  ExtensionType extension_type = 0;
  Bytes extension_data;

  void encode(TlsWriter& w) const;
  static Extension decode(TlsReader& r);
  bool operator==(const Extension&) const = default;
};

using Extensions = std::vector<Extension>;

// The first extension of the given type, or nothing.
const Extension* find_extension(const Extensions& extensions, ExtensionType type);
// Whether no extension type occurs twice.
bool extension_types_unique(const Extensions& extensions);

}  // namespace rfc9420
