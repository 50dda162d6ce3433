/*
 * Pins what a host receives for an error: its numeric index and its display text. The first test
 * checks the lowered bytes for indexes 1 and 6, and the table in the second covers the remaining
 * indexes up to 25 through host_index() and display(). A host decodes by these values, so changing
 * one here means changing what the host side expects as well.
 */
#include "ffi/ffi_error.h"

#include <gtest/gtest.h>

namespace kestrane::ffi {
namespace {

using K = FfiError::Kind;

TEST(FfiError, LowersAsHostIndexAndDisplayText) {
  // Big-endian index 1, then big-endian length 20, then the 20 characters of "Protocol not
  // started" with no terminator.
  const base::Bytes want = {0, 0, 0, 1, 0, 0, 0, 20, 'P', 'r', 'o', 't', 'o', 'c', 'o', 'l', ' ', 'n',
                            'o', 't', ' ', 's', 't', 'a', 'r', 't', 'e', 'd'};
  EXPECT_EQ(FfiError(K::ProtocolNotStarted).lower(), want);
  const base::Bytes lowered = FfiError::session_not_ready(protocol::EstablishmentState::SessionPending).lower();
  // Byte 3 is the low byte of the index; the text starts at 8, after the two 4-byte fields.
  EXPECT_EQ(lowered[3], 6);
  EXPECT_EQ(std::string(lowered.begin() + 8, lowered.end()), "Session not ready: SessionPending");
}

TEST(FfiError, DisplayTexts) {
  struct Case {
    FfiError e;
    // Written out as a literal rather than derived from the kind, so renumbering an error fails
    // the test.
    int host_index;
    const char* text;
  };
  // The detail usually follows a fixed prefix, but not in every row: index 12 sets the recipient
  // inside the sentence, index 14 shows its detail bare, and kinds built without a detail, such as
  // 9 and 21, have fixed text.
  const Case cases[] = {
      {FfiError(K::ProtocolAlreadyStarted), 2, "Protocol already started"},
      {FfiError::invalid_configuration("initial_ttl must be greater than 0"), 3,
       "Invalid configuration: initial_ttl must be greater than 0"},
      {FfiError(K::SendFailed, "m"), 4, "Failed to send message: m"},
      {FfiError(K::NoKeyPackage, "bob"), 5, "No key package available for recipient: bob"},
      {FfiError(K::EncryptionFailed, "m"), 7, "Failed to encrypt message: m"},
      {FfiError::invalid_state("m"), 8, "Invalid state: m"},
      {FfiError(K::MlsNotInitialized), 9, "MLS not initialized"},
      {FfiError::mls("m"), 10, "MLS error: m"},
      {FfiError(K::UserBlocked, "bob"), 11, "User is blocked: bob"},
      {FfiError(K::MediaTransferLimit, "bob"), 12,
       "Too many concurrent media transfers to bob; retry after an active transfer completes"},
      {FfiError::lock_poisoned("inner: poisoned lock: another task failed inside"), 13,
       "Internal lock poisoned: inner: poisoned lock: another task failed inside"},
      {FfiError::internal("Router error: x"), 14, "Router error: x"},
      {FfiError(K::Transport, "m"), 15, "Transport error: m"},
      {FfiError(K::Serialization, "m"), 16, "Serialization error: m"},
      {FfiError(K::Service, "m"), 17, "Service error: m"},
      {FfiError(K::GroupNotFound, "g"), 18, "Group not found: g"},
      {FfiError(K::PermissionDenied, "m"), 19, "Permission denied: m"},
      {FfiError::invalid_argument("m"), 20, "Invalid argument: m"},
      {FfiError(K::DataLayerDisabled), 21, "Data layer is disabled"},
      {FfiError(K::DataLayerNoStorage), 22, "Data layer has no storage; initializeMls must run first"},
      {FfiError(K::DocumentTooLarge, "document is 1000 bytes compacted, over the 500 byte cap"), 23,
       "Document is over the size cap: document is 1000 bytes compacted, over the 500 byte cap"},
      {FfiError(K::DocumentCorrupt, "m"), 24, "Document data is corrupt: m"},
      {FfiError(K::TelemetryConfigInvalid, "api_key"), 25, "telemetry config invalid: api_key"},
  };
  for (const auto& c : cases) {
    // The expected text labels an index mismatch, and EXPECT lets the remaining rows run after a
    // failure.
    EXPECT_EQ(c.e.host_index(), c.host_index) << c.text;
    EXPECT_EQ(c.e.display(), c.text);
  }
}

}  // namespace
}  // namespace kestrane::ffi
