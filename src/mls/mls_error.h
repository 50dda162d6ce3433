#pragma once

// The MLS layer's error (protocol_api/error/mls_error.h) and the helpers
// that build it from the RFC 9420 library's failures.

#include <expected>
#include <string>

#include "protocol_api/error/mls_error.h"
#include "protocol_api/ports/mls_storage.h"
#include "rfc9420/error.h"

namespace kestrane::mls {

using protocol::MlsError;
using protocol::MlsStorageError;
using protocol::RosterContext;
using protocol::roster_context_name;
using protocol::roster_context_text;

template <class T>
using MlsResult = std::expected<T, MlsError>;

inline std::unexpected<MlsError> mls_fail(MlsError::Kind kind, std::string text) {
  return std::unexpected(MlsError::text(kind, std::move(text)));
}

// A failure of the RFC 9420 library as `kind` with its description; a
// storage failure in it becomes Storage with the provider's error unchanged.
MlsError from_rfc9420(MlsError::Kind kind, const rfc9420::Failure& error, std::string_view prefix = {});

// The provider's error carried through the library, if any.
std::optional<MlsStorageError> storage_error_of(const rfc9420::Failure& error);

}  // namespace kestrane::mls
