/*
 * Converts a credential to and from its wire form: a 16-bit type, then a body whose layout the
 * type selects. An unknown type panics on encoding, as a caller's mistake, but is an ordinary
 * decode error on input.
 */
#include "rfc9420/credential.h"

#include "base/panic.h"

namespace rfc9420 {

Credential Credential::basic(Bytes identity) {
  Credential c;
  c.credential_type = credential_type::kBasic;
  c.identity = std::move(identity);
  return c;
}

void Credential::encode(TlsWriter& w) const {
  w.u16(credential_type);
  switch (credential_type) {
    case credential_type::kBasic: w.opaque(identity); break;
    case credential_type::kX509:
      // The chain has an outer length, and each certificate inside has its own.
      w.vector([&] {
        for (const auto& cert : certificates) w.opaque(cert);
      });
      break;
    default: kestrane::panic("encoding a credential of unknown type");
  }
}

Credential Credential::decode(TlsReader& r) {
  Credential c;
  c.credential_type = r.u16();
  switch (c.credential_type) {
    case credential_type::kBasic: c.identity = r.opaque(); break;
    case credential_type::kX509:
      r.vector([&](TlsReader& body) { c.certificates.push_back(body.opaque()); });
      break;
    default:
      if (r.ok()) r.fail("unknown credential type " + std::to_string(c.credential_type));
  }
  // May be only partly filled after a failure, so callers check the reader first.
  return c;
}

}  // namespace rfc9420
