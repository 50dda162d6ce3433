#pragma once

// The data layer: the documents this process has opened, the space index and
// the storage choice. It lives inside the protocol core and every operation
// runs under the protocol object's inner lock, so it has no lock of its own.
//
// Edits reach storage only when their document is flushed (flush_doc,
// flush_all_docs, closing the stores, destroying the core).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "data_store/data_value.h"
#include "data_store/doc_handle.h"
#include "persistence/persist_context.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/event_enums.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/ports/protocol_state_store.h"

namespace kestrane::data_store {

inline constexpr std::string_view kDocsKeyType = "data_docs";
inline constexpr std::string_view kDeltaKeyType = "data_delta_log";
inline constexpr std::string_view kSpacesKeyType = "data_spaces";
inline constexpr std::string_view kSyncKeyType = "data_sync";
inline constexpr std::string_view kDocMetaKeyType = "data_doc_meta";

using ProviderRef = std::shared_ptr<protocol::ProtocolStateStorageProvider>;

// What the protocol core lends each operation: its protocol-state store and
// record key, and where the events go.
// A commit that reached storage: its delta bytes (empty when the commit was
// compacted instead) and the space it came from when it holds a peer's change.
struct CommitNotice {
  const std::string& space;
  const std::string& doc;
  base::ByteView delta;
  bool compacted = false;
  const std::optional<std::string>& origin;
};

struct DataContext {
  ProviderRef state_provider;
  std::optional<protocol::RecordKey> record_key;
  base::Env* env = nullptr;
  std::function<void(protocol::ProtocolEvent)> emit;
  // Told of every stored commit (replication pushes it on); may be empty.
  std::function<void(const CommitNotice&)> committed;
  // Asked to offer the space's versions to its audience after a local
  // removal, with the reason; may be empty.
  std::function<void(const std::string& space, std::string_view reason)> offer;
  // The version every peer the space replicates with is known to hold of
  // the document, given what this replica holds: history before it can be
  // trimmed, since no such peer can send a change that needs it. None while
  // some peer's holding is unknown; may be empty (then nothing is trimmed).
  std::function<std::optional<vorn::VersionVector>(const std::string& space, const std::string& doc,
                                                   const vorn::VersionVector& ours)>
      peers_hold;
};

// Asked, before flush_all_docs writes a document, whether its space takes
// writes on this device.
using WriteAdmission = std::function<std::expected<void, protocol::ProtocolError>(const std::string& space)>;

inline constexpr std::string_view kOfferDocumentRemoved = "document_removed";
inline constexpr std::string_view kOfferSpaceRemoved = "space_removed";

// How far a peer may grow a document: past it, remote changes are refused.
// The first bounds its content, the second what storing it takes (its
// history since the trim included).
inline constexpr std::uint64_t kRemoteSizeCeiling = 4 * kSizeCap;
inline constexpr std::uint64_t kRemoteStoredCeiling = 16 * kSizeCap;
inline constexpr const char* kOverRemoteCeiling = "over_remote_ceiling";
// Told with data_doc_unsyncable when a compaction failed: the changes stay
// stored as delta records and compaction is tried again later.
inline constexpr const char* kCompactionFailed = "compaction_failed";
inline constexpr std::uint64_t kCompactionRetryFloor = 65536;

// A space's offer: document name -> version text, in byte order of names.
using VersionOffer = std::map<std::string, std::string>;

struct DocEntry {
  std::uint64_t next_seq = 0;
  std::uint64_t log_bytes = 0;
  std::uint64_t compacted_bytes = 0;
  std::unique_ptr<DocHandle> handle;
  bool over_cap = false;
  bool compaction_allowed = true;
  // What the stored snapshot takes (0 without one) and the generation of
  // its parts (0 when stored whole).
  std::uint64_t snapshot_bytes = 0;
  std::uint64_t snapshot_generation = 0;
  // After a compaction failed: the log size below which it is not tried again.
  std::uint64_t compaction_retry_bytes = 0;
};

using DocKey = std::pair<std::string, std::string>;

// A document's removal record: the floor (base64 of an encoded version that
// covers what the document held) and whether it was brought back.
struct DocMeta {
  std::string gone;
  bool alive = false;
  bool operator==(const DocMeta&) const = default;
};
std::string write_doc_meta_record(const DocMeta& meta);
std::expected<DocMeta, std::string> read_doc_meta_record(std::string_view json);

// Key ids of the document records.
std::string doc_key_id(std::string_view space, std::string_view doc);
std::string delta_key_id(std::string_view space, std::string_view doc, std::uint64_t seq);
// The sequence number of a listed delta key id of this document, if it is one.
std::optional<std::uint64_t> parse_delta_seq(std::string_view key_id, std::string_view space, std::string_view doc);
// The stored index of a space, and its reader.
std::string write_space_record(const std::set<std::string>& docs);
std::expected<std::set<std::string>, std::string> read_space_record(std::string_view json);

class DataLayer {
 public:
  DataLayer(bool enabled, std::shared_ptr<base::Env> env) : enabled_(enabled), env_(std::move(env)) {}

  bool enabled() const { return enabled_; }
  const ProviderRef& own_provider() const { return own_provider_; }

  // Document spine.
  std::expected<void, protocol::ProtocolError> load_doc(const DataContext& ctx, const ProviderRef& provider,
                                                        const std::string& space, const std::string& doc);
  std::expected<void, protocol::ProtocolError> commit_doc(const DataContext& ctx, const ProviderRef& provider,
                                                          const std::string& space, const std::string& doc,
                                                          const std::optional<std::string>& origin);
  std::expected<void, protocol::ProtocolError> compact_doc(const DataContext& ctx, const ProviderRef& provider,
                                                           const std::string& space, const std::string& doc);
  // Compacts the open document when its history can now be trimmed further
  // than storage holds it; whether it did.
  std::expected<bool, protocol::ProtocolError> trim_doc(const DataContext& ctx, const std::string& space,
                                                        const std::string& doc);
  std::expected<void, protocol::ProtocolError> flush_doc(const DataContext& ctx, const std::string& space,
                                                         const std::string& doc);
  // Flushes every open document; one that fails does not stop the others.
  // A document whose space `admit` (when given) refuses is not written when
  // it holds anything to write, and fails with the refusal. The first
  // failure of a document not written; one over its cap is written, and
  // passes.
  std::expected<void, protocol::ProtocolError> flush_all_docs(const DataContext& ctx,
                                                              const WriteAdmission& admit = nullptr);

  // Spaces.
  void open_space(const DataContext& ctx, const ProviderRef& provider, const std::string& space);
  // The space's removal records into memory; the names still removed.
  std::vector<std::string> load_doc_meta(const DataContext& ctx, const ProviderRef& provider, const std::string& space);
  std::expected<void, protocol::ProtocolError> persist_space_index(const DataContext& ctx,
                                                                   const ProviderRef& provider,
                                                                   const std::string& space);
  std::expected<std::vector<std::string>, protocol::ProtocolError> list_docs(const DataContext& ctx,
                                                                             const std::string& space);
  std::expected<std::vector<std::string>, protocol::ProtocolError> list_spaces(const DataContext& ctx);
  std::optional<std::string> delete_doc_records(const DataContext& ctx, const ProviderRef& provider,
                                                const std::string& space, const std::string& doc);
  std::expected<void, protocol::ProtocolError> create_doc(const DataContext& ctx, const std::string& space,
                                                          const std::string& doc);

  // Removal records.
  std::expected<void, protocol::ProtocolError> write_doc_meta(const DataContext& ctx, const ProviderRef& provider,
                                                              const std::string& space, const std::string& doc,
                                                              const DocMeta& meta);
  // Writes the record, then keeps it in memory.
  std::expected<void, protocol::ProtocolError> record_doc_meta(const DataContext& ctx, const ProviderRef& provider,
                                                               const std::string& space, const std::string& doc,
                                                               DocMeta meta);
  bool is_marked_removed(const std::string& space, const std::string& doc) const;
  std::optional<base::Bytes> removal_floor(const std::string& space, const std::string& doc) const;

  // Removal and wipe.
  bool holds_doc(const std::string& space, const std::string& doc) const;
  // Records the floor (the given one, else the document's version merged
  // into its old floor), drops the document and its records, raises the
  // event; the first record that could not be deleted, if any.
  std::expected<std::optional<std::string>, protocol::ProtocolError> remove_one_doc(
      const DataContext& ctx, const ProviderRef& provider, const std::string& space, const std::string& doc,
      std::optional<std::string> floor = std::nullopt, protocol::DocRemovedBy by = protocol::DocRemovedBy::Local);
  std::expected<void, protocol::ProtocolError> remove_doc(const DataContext& ctx, const std::string& space,
                                                          const std::string& doc);
  std::expected<void, protocol::ProtocolError> remove_space(const DataContext& ctx, const std::string& space);
  std::expected<void, protocol::ProtocolError> delete_doc(const DataContext& ctx, const std::string& space,
                                                          const std::string& doc);
  std::expected<void, protocol::ProtocolError> wipe_all(const DataContext& ctx);

  // Typed operations.
  std::expected<void, protocol::ProtocolError> map_set(const DataContext& ctx, const std::string& space,
                                                       const std::string& doc, std::string_view map,
                                                       std::string_view key, DataValue value);
  std::expected<void, protocol::ProtocolError> map_delete(const DataContext& ctx, const std::string& space,
                                                          const std::string& doc, std::string_view map,
                                                          std::string_view key);
  std::expected<void, protocol::ProtocolError> list_push(const DataContext& ctx, const std::string& space,
                                                         const std::string& doc, std::string_view list,
                                                         DataValue value);
  std::expected<void, protocol::ProtocolError> list_delete(const DataContext& ctx, const std::string& space,
                                                           const std::string& doc, std::string_view list,
                                                           std::uint32_t index, std::uint32_t count);
  std::expected<std::uint32_t, protocol::ProtocolError> list_len(const DataContext& ctx, const std::string& space,
                                                                 const std::string& doc, std::string_view list);
  std::expected<void, protocol::ProtocolError> text_insert(const DataContext& ctx, const std::string& space,
                                                           const std::string& doc, std::string_view text,
                                                           std::uint32_t pos, std::string_view content);
  std::expected<void, protocol::ProtocolError> text_delete(const DataContext& ctx, const std::string& space,
                                                           const std::string& doc, std::string_view text,
                                                           std::uint32_t pos, std::uint32_t count);
  std::expected<std::string, protocol::ProtocolError> text_value(const DataContext& ctx, const std::string& space,
                                                                 const std::string& doc, std::string_view text);
  std::expected<void, protocol::ProtocolError> counter_increment(const DataContext& ctx, const std::string& space,
                                                                 const std::string& doc, std::string_view counter,
                                                                 double delta);
  std::expected<double, protocol::ProtocolError> counter_value(const DataContext& ctx, const std::string& space,
                                                               const std::string& doc, std::string_view counter);

  // Views.
  std::expected<std::optional<DataValue>, protocol::ProtocolError> map_get(const DataContext& ctx,
                                                                           const std::string& space,
                                                                           const std::string& doc,
                                                                           std::string_view map, std::string_view key);
  std::expected<std::string, protocol::ProtocolError> doc_json(const DataContext& ctx, const std::string& space,
                                                               const std::string& doc);
  std::expected<std::uint64_t, protocol::ProtocolError> doc_size(const DataContext& ctx, const std::string& space,
                                                                 const std::string& doc);
  std::expected<base::Bytes, protocol::ProtocolError> export_raw(const DataContext& ctx, const std::string& space,
                                                                 const std::string& doc);
  // The document's current state as a snapshot without history, for a
  // peer that holds nothing of it.
  std::expected<base::Bytes, protocol::ProtocolError> export_state(const DataContext& ctx, const std::string& space,
                                                                   const std::string& doc);
  std::expected<std::string, protocol::ProtocolError> doc_version(const DataContext& ctx, const std::string& space,
                                                                  const std::string& doc);

  // Remote changes and version offers.
  // A peer's blob, read once by the caller; the blob applied and stored.
  std::expected<ApplyOutcome, protocol::ProtocolError> import_remote_change(const DataContext& ctx,
                                                                            const std::string& space,
                                                                            const std::string& doc,
                                                                            const PeerBlob& blob);
  // The same, reading the blob first.
  std::expected<ApplyOutcome, protocol::ProtocolError> import_remote_change(const DataContext& ctx,
                                                                            const std::string& space,
                                                                            const std::string& doc,
                                                                            base::ByteView blob);
  std::expected<VersionOffer, protocol::ProtocolError> collect_version_offer(const DataContext& ctx,
                                                                             const std::string& space);

  // Moving into another store: every open document is written there
  // compacted; on any failure the old provider and counters stay.
  std::expected<void, protocol::ProtocolError> open_with_storage(const DataContext& ctx, ProviderRef provider);

  // For tests and the data sync that comes later.
  DocEntry* find_entry(const std::string& space, const std::string& doc);
  const std::map<std::string, std::set<std::string>>& spaces() const { return spaces_; }
  const std::map<DocKey, DocMeta>& doc_metas() const { return doc_meta_; }

 private:
  // The provider rule: the own provider, else the core's, else none.
  std::expected<ProviderRef, protocol::ProtocolError> provider(const DataContext& ctx) const;
  // What every call on one document checks first: the names, then the switch.
  std::expected<void, protocol::ProtocolError> check_doc_call(const std::string& space, const std::string& doc) const;
  // The same checks, then the provider.
  std::expected<ProviderRef, protocol::ProtocolError> doc_call_provider(const DataContext& ctx, const std::string& space,
                                                                        const std::string& doc) const;
  // What an operation does to its document: a read of a document this
  // device does not hold answers as an empty document and opens, records and
  // lists nothing; an edit opens it, and a growing edit is refused over the cap.
  enum class Access : std::uint8_t { Read, Edit, Grow };
  // Names, switch, provider, load, entry.
  std::expected<DocEntry*, protocol::ProtocolError> open_entry(const DataContext& ctx, const std::string& space,
                                                               const std::string& doc, Access access);
  persistence::PersistContext persist_context(const DataContext& ctx, const ProviderRef& provider) const;
  // The version storage may trim the document's history at, when that is
  // further than where its history now starts.
  std::optional<vorn::VersionVector> trim_point(const DataContext& ctx, const std::string& space,
                                                const std::string& doc, DocEntry& entry);
  // Whether a compaction due by the log's size is worth its cost now: not
  // within the back-off after a failure, and, when nothing can be trimmed,
  // not before the log is as large as the snapshot it would rewrite.
  bool compaction_pays(const DataContext& ctx, const std::string& space, const std::string& doc, DocEntry& entry);
  // A failed compaction after a stored delta: logged, told to the host, and
  // not tried again until the log has grown.
  void compaction_failed(const DataContext& ctx, const std::string& space, const std::string& doc,
                         const protocol::ProtocolError& error);
  // The open document becomes one loaded from the trimmed snapshot just
  // stored; it stays as it was when that snapshot does not load whole.
  void reload_trimmed(DocEntry& entry, base::ByteView blob);
  // Writes the blob as the document's snapshot record in place of its
  // delta records, which are deleted; the entry's counters follow.
  std::expected<void, protocol::ProtocolError> store_snapshot(const DataContext& ctx, const ProviderRef& provider,
                                                              const std::string& space, const std::string& doc,
                                                              base::ByteView blob);
  // A commit of a document that holds exactly what a peer's snapshot holds:
  // the snapshot itself is stored, rather than what it brought exported
  // again, then measured and told as a commit is.
  std::expected<void, protocol::ProtocolError> commit_taken_snapshot(const DataContext& ctx,
                                                                     const ProviderRef& provider,
                                                                     const std::string& space,
                                                                     const std::string& doc, base::ByteView blob,
                                                                     const std::optional<std::string>& origin);
  // The end of a commit by its size check: the cap flag, the warning, the
  // too-large error.
  std::expected<void, protocol::ProtocolError> settle_size(const DataContext& ctx, const std::string& space,
                                                           const std::string& doc, DocEntry& entry,
                                                           SizeStatus status);

  bool enabled_;
  std::shared_ptr<base::Env> env_;
  ProviderRef own_provider_;
  std::map<DocKey, DocEntry> docs_;
  std::map<std::string, std::set<std::string>> spaces_;
  std::map<DocKey, DocMeta> doc_meta_;
  // The empty document a read of one not held answers from, made anew for
  // each such read.
  std::unique_ptr<DocEntry> unheld_;
};

}  // namespace kestrane::data_store
