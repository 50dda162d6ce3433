/*
 * Keeps a document's snapshot as one record or as numbered parts behind a manifest, and joins it
 * again on reading. Writing chooses the form by size and stores the head record after the parts it
 * names, then clears out parts of other generations. Reading starts at the head record, tells the
 * two forms apart by the first byte, and fetches the parts in index order. The generation is
 * spelled into each part's key id, so cleanup can decide from a key listing alone what to spare.
 */
#include "data_store/snapshot_records.h"

#include <fmt/format.h>

#include "base/json_reader.h"
#include "data_store/data_layer.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"

namespace kestrane::data_store {
namespace {

// The bytes field is the length of all parts joined, not of one part.
struct SnapshotManifest {
  std::uint64_t generation = 0;
  std::uint64_t parts = 0;
  std::uint64_t bytes = 0;
};

// An export blob begins with its magic; a manifest is a JSON object.
bool looks_like_manifest(base::ByteView value) { return !value.empty() && value.front() == '{'; }

// Accepts a manifest when each of the three fields appears exactly once and the numbers agree with
// each other. Unknown fields are skipped, so an added field does not make a manifest unreadable.
std::optional<SnapshotManifest> read_snapshot_manifest(base::ByteView value) {
  base::json::Reader r(value);
  SnapshotManifest m;
  // One flag per field, because a field that is missing and one that holds 0 would otherwise look
  // alike.
  bool seen[3] = {false, false, false};
  if (!r.begin_object("a snapshot manifest")) return std::nullopt;
  for (;;) {
    auto key = r.next_key();
    // Two levels of optional: an empty outer one is a parse failure, an empty inner one is the end
    // of the object.
    if (!key) return std::nullopt;
    if (!*key) break;
    const std::string_view name = **key;
    const int slot = name == "generation" ? 0 : name == "parts" ? 1 : name == "bytes" ? 2 : -1;
    if (slot < 0) {
      if (!r.skip()) return std::nullopt;
      continue;
    }
    if (seen[slot]) return std::nullopt;
    seen[slot] = true;
    auto v = r.read_unsigned(~0ULL, "an unsigned integer");
    if (!v) return std::nullopt;
    (slot == 0 ? m.generation : slot == 1 ? m.parts : m.bytes) = *v;
  }
  if (!r.finish() || !seen[0] || !seen[1] || !seen[2]) return std::nullopt;
  // The byte count must need exactly this many parts: 3 parts mean 8388609 to 12582912 bytes. Zero
  // is ruled out first because parts - 1 would wrap, and the part limit comes before the products
  // so that they cannot overflow.
  if (m.parts == 0 || m.parts > kSnapshotPartsMax || m.bytes > m.parts * kSnapshotPartBytes ||
      m.bytes <= (m.parts - 1) * kSnapshotPartBytes)
    return std::nullopt;
  return m;
}

// The generation a part key id of this document names, if it is one.
std::optional<std::uint64_t> part_generation(std::string_view key_id, std::string_view prefix) {
  if (!key_id.starts_with(prefix)) return std::nullopt;
  std::string_view rest = key_id.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  // snapshot_part_key_id pads the generation to 16 digits, so the dash must sit at offset 16. A
  // missing dash gives npos and fails here too. The index after the dash is not looked at.
  if (dash != 16) return std::nullopt;
  std::uint64_t generation = 0;
  for (char c : rest.substr(0, 16)) {
    // Lowercase hex only, as the writer formats it. For "000000000000001a" the last two steps give
    // 1, then 1 * 16 + 10 = 26.
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    generation = (generation << 4) | static_cast<std::uint64_t>(digit);
  }
  return generation;
}

// With no generation to keep, every well-formed part key of the document is deleted, since a set
// optional never equals an empty one. Failures are dropped because the new snapshot is already
// stored by the time this runs.
void delete_other_generations(protocol::ProtocolStateStorageProvider& store, std::string_view space,
                              std::string_view doc, std::optional<std::uint64_t> keep) {
  auto listed = store.list_keys(kDocsKeyType);
  if (!listed) return;
  const std::string prefix = doc_key_id(space, doc) + "/";
  for (const auto& key : *listed) {
    auto generation = part_generation(key, prefix);
    if (generation && generation != keep) (void)store.remove(kDocsKeyType, key);
  }
}

}  // namespace

// The head record goes first, then every key below it, including those part_generation would not
// recognise.
protocol::StateResult<void> remove_snapshot_record(protocol::ProtocolStateStorageProvider& store,
                                                   std::string_view space, std::string_view doc) {
  std::optional<protocol::ProtocolStateError> first;
  if (auto r = store.remove(kDocsKeyType, doc_key_id(space, doc)); !r) first = r.error();
  auto listed = store.list_keys(kDocsKeyType);
  if (!listed) {
    if (!first) first = listed.error();
  } else {
    // The trailing slash keeps document "a" from matching the keys of document "ab".
    const std::string prefix = doc_key_id(space, doc) + "/";
    for (const auto& key : *listed)
      if (key.starts_with(prefix))
        if (auto r = store.remove(kDocsKeyType, key); !r && !first) first = r.error();
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

std::string snapshot_part_key_id(std::string_view space, std::string_view doc, std::uint64_t generation,
                                 std::uint64_t index) {
  // Generation 26 and index 3 end in "000000000000001a-0003". part_generation depends on this
  // width.
  return fmt::format("{}/{}/{:016x}-{:04x}", space, doc, generation, index);
}

std::string write_snapshot_manifest(std::uint64_t generation, std::uint64_t parts, std::uint64_t bytes) {
  // Doubled braces are literal ones in fmt. The leading brace is what looks_like_manifest tests.
  return fmt::format("{{\"generation\":{},\"parts\":{},\"bytes\":{}}}", generation, parts, bytes);
}

protocol::StateResult<SnapshotRead> read_snapshot_record(const persistence::PersistContext& ctx,
                                                         protocol::ProtocolStateStorageProvider& store,
                                                         std::string_view space, std::string_view doc) {
  // Document records are never deleted on read: what cannot be read now
  // stays for a later run.
  persistence::DeleteBudget keep;
  keep.enforce = true;
  const auto read_one = [&](const std::string& key_id) {
    return persistence::load_protocol_state_record(ctx, store, kDocsKeyType, key_id, &keep);
  };
  auto head = read_one(doc_key_id(space, doc));
  if (!head) return std::unexpected(head.error());
  if (std::holds_alternative<persistence::ReadAbsent>(*head)) return SnapshotRead(SnapshotAbsent{});
  if (std::holds_alternative<persistence::ReadSkipped>(*head)) return SnapshotRead(SnapshotSkipped{});
  auto* found = std::get_if<persistence::ReadFound>(&*head);
  if (!found) return SnapshotRead(SnapshotUnreadable{});
  if (!looks_like_manifest(found->value)) return SnapshotRead(SnapshotFound{std::move(found->value), 0});
  auto manifest = read_snapshot_manifest(found->value);
  if (!manifest) return SnapshotRead(SnapshotUnreadable{});
  SnapshotFound whole{base::Bytes{}, manifest->generation};
  // The manifest checks bound this to 1024 parts of 4194304 bytes, so a damaged count cannot ask
  // for more than 4 GiB.
  whole.blob.reserve(manifest->bytes);
  for (std::uint64_t i = 0; i < manifest->parts; ++i) {
    auto part = read_one(snapshot_part_key_id(space, doc, manifest->generation, i));
    if (!part) return std::unexpected(part.error());
    if (std::holds_alternative<persistence::ReadSkipped>(*part)) return SnapshotRead(SnapshotSkipped{});
    auto* bytes = std::get_if<persistence::ReadFound>(&*part);
    // An absent part is unreadable rather than absent: the manifest promised it, while an absent
    // head means there is no snapshot.
    if (!bytes) return SnapshotRead(SnapshotUnreadable{});
    whole.blob.insert(whole.blob.end(), bytes->value.begin(), bytes->value.end());
  }
  if (whole.blob.size() != manifest->bytes) return SnapshotRead(SnapshotUnreadable{});
  return SnapshotRead(std::move(whole));
}

// The generation must differ from the stored manifest's, or its parts would be overwritten before
// the new manifest replaces it.
protocol::StateResult<void> write_snapshot_record(const persistence::PersistContext& ctx,
                                                  protocol::ProtocolStateStorageProvider& store,
                                                  std::string_view space, std::string_view doc, base::ByteView blob,
                                                  std::uint64_t generation) {
  const std::string head = doc_key_id(space, doc);
  if (blob.size() <= kSnapshotPartBytes) {
    if (auto written = persistence::persist_protocol_state_record(ctx, store, kDocsKeyType, head, blob); !written)
      return written;
    // Runs after the head is replaced; deleting earlier could leave an old manifest naming parts
    // that are gone.
    delete_other_generations(store, space, doc, std::nullopt);
    return {};
  }
  // Rounds up: 10000000 bytes make 3 parts, the last one 1611392 bytes long.
  const std::uint64_t parts = (blob.size() + kSnapshotPartBytes - 1) / kSnapshotPartBytes;
  if (parts > kSnapshotPartsMax)
    return std::unexpected(protocol::ProtocolStateError(
        protocol::ProtocolStateError::Kind::StoreFailed,
        fmt::format("snapshot of {} bytes is over the {} parts of {} bytes a document may take", blob.size(),
                    kSnapshotPartsMax, kSnapshotPartBytes)));
  for (std::uint64_t i = 0; i < parts; ++i) {
    const std::size_t from = static_cast<std::size_t>(i * kSnapshotPartBytes);
    const std::size_t len = std::min<std::size_t>(kSnapshotPartBytes, blob.size() - from);
    if (auto written = persistence::persist_protocol_state_record(
            ctx, store, kDocsKeyType, snapshot_part_key_id(space, doc, generation, i), blob.subspan(from, len));
        !written)
      return written;
  }
  const std::string manifest = write_snapshot_manifest(generation, parts, blob.size());
  if (auto written = persistence::persist_protocol_state_record(ctx, store, kDocsKeyType, head, base::as_bytes(manifest));
      !written)
    return written;
  delete_other_generations(store, space, doc, generation);
  return {};
}

}  // namespace kestrane::data_store
