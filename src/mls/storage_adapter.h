#pragma once

// The MLS library's storage hook over the layer's storage interface: every
// record goes straight to the provider, and a provider failure travels
// through the library with its variant and text so that it comes out as
// the same MlsStorageError.

#include <memory>

#include "protocol_api/ports/mls_storage.h"
#include "rfc9420/storage.h"

namespace kestrane::mls {

class MlsStorageAdapter final : public rfc9420::StorageProvider {
 public:
  explicit MlsStorageAdapter(std::shared_ptr<protocol::MlsStorage> storage) : storage_(std::move(storage)) {}

  rfc9420::Result<void> store(std::string_view label, std::string_view key, rfc9420::ByteView value) override;
  rfc9420::Result<std::optional<rfc9420::Bytes>> load(std::string_view label, std::string_view key) override;
  rfc9420::Result<void> remove(std::string_view label, std::string_view key) override;

 private:
  std::shared_ptr<protocol::MlsStorage> storage_;
};

// The library's carrier of a provider failure.
rfc9420::Failure carry_storage_error(const protocol::MlsStorageError& error);

}  // namespace kestrane::mls
