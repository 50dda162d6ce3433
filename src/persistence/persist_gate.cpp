/*
 * Takes a record through its size, category and key checks, seals it where the category requires,
 * and only then calls the store. Each refusal returns before put, so a refused record leaves the
 * stored one as it was.
 */
#include "persistence/persist_gate.h"

#include <fmt/format.h>

#include "persistence/record_catalogue.h"

namespace kestrane::persistence {
namespace {

protocol::ProtocolStateError refused(std::string detail) {
  return protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, std::move(detail));
}

}  // namespace

protocol::StateResult<void> persist_protocol_state_record(const PersistContext& ctx,
                                                          protocol::ProtocolStateStorageProvider& store,
                                                          std::string_view key_type, std::string_view key_id,
                                                          base::ByteView value, RecordWrite write) {
  auto put = [&](base::ByteView bytes) {
    return write == RecordWrite::Unawaited ? store.store_unawaited(key_type, key_id, bytes)
                                          : store.store(key_type, key_id, bytes);
  };
  // The limit applies to the value before sealing, and a value of exactly kRecordValueLimit bytes
  // passes.
  if (value.size() > kRecordValueLimit)
    return std::unexpected(
        refused(fmt::format("record is {} bytes, over the {} byte limit", value.size(), kRecordValueLimit)));
  const auto category = classify_protocol_state_key_type(key_type);
  // Tested before the sealed check so that an unlisted key type cannot reach the plaintext put.
  if (category == kUnknownCategory)
    return std::unexpected(refused(fmt::format(
        "unknown protocol-state category '{}'; refusing to persist a record whose sensitivity has not been decided",
        key_type)));
  if (!is_sealed_category(category)) return put(value);
  if (!ctx.record_key)
    return std::unexpected(refused("protocol state record key unavailable; refusing to persist in the clear"));
  // The nonce comes from the core's Env; without one nothing is sealed.
  std::optional<base::Bytes> sealed;
  // load_protocol_state_record passes key_type and key_id again when opening, so both sides must
  // use the same pair. A null env leaves sealed empty and ends in the refusal below.
  if (ctx.env) sealed = protocol::seal_record(*ctx.record_key, key_type, key_id, value, crypto::Random(*ctx.env));
  if (!sealed) return std::unexpected(refused("failed to seal protocol state record"));
  return put(*sealed);
}

}  // namespace kestrane::persistence
