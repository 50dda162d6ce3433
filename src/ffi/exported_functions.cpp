#include "ffi/exported_functions.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/address.h"
#include "crypto/sha256.h"
#include "ffi/host_storage.h"
#include "file_store/conformance.h"

namespace kestrane::ffi::exported {

std::expected<std::string, FfiError> derive_address(base::Bytes public_key) {
  if (public_key.size() != kPublicKeySize)
    return std::unexpected(FfiError::mls(
        fmt::format("Invalid public key length: expected {} bytes, got {}", kPublicKeySize, public_key.size())));
  const auto digest = crypto::sha256(public_key);
  core::Address address{};
  std::copy_n(digest.begin(), address.size(), address.begin());
  return core::encode_address(address);
}

std::string run_storage_conformance(std::shared_ptr<ProtocolStateStorageProvider> provider) {
  HostProtocolStateStorage store(std::move(provider));
  return file_store::run_storage_conformance(store);
}

}  // namespace kestrane::ffi::exported
