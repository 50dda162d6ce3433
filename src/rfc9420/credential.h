#pragma once

#include <vector>

#include "rfc9420/codec.h"
#include "rfc9420/types.h"

namespace rfc9420 {

// A basic credential carries `identity`; an X.509 one its certificate chain.
// Other credential types cannot be decoded (their body has no length).
struct Credential {
  CredentialType credential_type = credential_type::kBasic;
  Bytes identity;
  std::vector<Bytes> certificates;

  static Credential basic(Bytes identity);

  void encode(TlsWriter& w) const;
  static Credential decode(TlsReader& r);
  bool operator==(const Credential&) const = default;
};

}  // namespace rfc9420
