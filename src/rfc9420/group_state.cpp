// A group's state as records in a StorageProvider, and key-package bundles.

#include <algorithm>
#include <map>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "rfc9420/group.h"

namespace rfc9420 {
namespace {

namespace label = storage_label;
namespace group_json = kestrane::base::json;

std::unexpected<Failure> tree_record_failure(const group_json::Error& e) { return fail(ErrorCode::Decode, e.display()); }

// Leads the versioned binary records below. The decoders refuse any other value, so a layout
// change needs a new number, or old records would be misread.
constexpr std::uint8_t kRecordVersion = 1;

void write_secret(TlsWriter& w, const SecretBytes& s) { w.opaque(s); }
SecretBytes read_secret(TlsReader& r) { return SecretBytes{ByteView(r.opaque())}; }

Bytes encode_epoch_secrets(const EpochSecrets& s) {
  TlsWriter w;
  w.u8(kRecordVersion);
  // The order of this list is the record's layout, and decode_epoch_secrets repeats it. All
  // entries are encoded alike, so swapping two on one side would still decode, but with one secret
  // in the place of another.
  for (const SecretBytes* secret : {&s.sender_data_secret, &s.encryption_secret, &s.exporter_secret,
                                    &s.external_secret, &s.confirmation_key, &s.membership_key, &s.resumption_psk,
                                    &s.epoch_authenticator, &s.init_secret}) {
    write_secret(w, *secret);
  }
  return w.take();
}

Result<EpochSecrets> decode_epoch_secrets(ByteView bytes) {
  TlsReader r(bytes);
  EpochSecrets s;
  // The r.ok() test keeps the reader's own error when the input is too short for a version byte.
  // Errors stay in the reader, so the fields are read without single checks and judged once at the
  // end.
  if (r.u8() != kRecordVersion && r.ok()) r.fail("unknown epoch secrets version");
  for (SecretBytes* secret : {&s.sender_data_secret, &s.encryption_secret, &s.exporter_secret, &s.external_secret,
                              &s.confirmation_key, &s.membership_key, &s.resumption_psk, &s.epoch_authenticator,
                              &s.init_secret}) {
    *secret = read_secret(r);
  }
  if (r.ok() && !r.empty()) r.fail("trailing bytes");
  if (!r.ok()) return std::unexpected(*r.error());
  return s;
}

// The tree record: {"nodes":"<base64 of the tree's stored form>"}. Earlier
// installs wrote a JSON string of the hex of the node list and tree hash,
// which still reads.
constexpr std::string_view kTreeNodesMember = "nodes";

std::string encode_tree_record(const CipherSuite& suite, const RatchetTree& tree) {
  std::string out;
  group_json::Writer w(out);
  w.begin_object();
  w.key(kTreeNodesMember);
  w.string(kestrane::base::base64_encode(tree.stored_form(suite)));
  w.end_object();
  return out;
}

Result<RatchetTree> decode_hex_tree(ByteView json_text) {
  auto bytes = parse_json_bytes_value(json_text);
  if (!bytes) return std::unexpected(bytes.error());
  TlsReader r(*bytes);
  RatchetTreeNodes nodes = RatchetTreeNodes::decode(r);
  r.opaque();  // the tree hash, recomputed on use
  if (r.ok() && !r.empty()) r.fail("trailing bytes");
  if (!r.ok()) return std::unexpected(*r.error());
  return RatchetTree::from_nodes(nodes);
}

struct StoredTree {
  RatchetTree tree;
  bool hashes_stored = false;  // the current form
};

Result<StoredTree> decode_tree_record(ByteView json_text) {
  group_json::Reader r(json_text);
  // The kind of the first JSON value tells the two forms apart: a string is the older hex form,
  // and anything else has to open as an object.
  auto kind = r.peek();
  if (!kind) return tree_record_failure(kind.error());
  if (*kind == group_json::ValueKind::String) {
    auto tree = decode_hex_tree(json_text);
    if (!tree) return std::unexpected(tree.error());
    return StoredTree{std::move(*tree), false};
  }
  if (auto begin = r.begin_object("a stored tree"); !begin) return tree_record_failure(begin.error());
  std::optional<Bytes> form;
  while (true) {
    auto key = r.next_key();
    if (!key) return tree_record_failure(key.error());
    // An empty key marks the end of the object.
    if (!*key) break;
    // `form` is already set when "nodes" comes a second time, so a duplicate is refused just like
    // an unknown name.
    if (**key != kTreeNodesMember || form) return fail(ErrorCode::Decode, "unexpected member in the stored tree");
    auto text = r.read_string_view("the stored tree's nodes");
    if (!text) return tree_record_failure(text.error());
    auto bytes = kestrane::base::base64_decode(*text);
    if (!bytes) return fail(ErrorCode::Decode, "stored tree is not base64: " + bytes.error().display());
    form = std::move(*bytes);
  }
  if (auto end = r.finish(); !end) return tree_record_failure(end.error());
  // Reached by an object without members, such as {}, which is valid JSON but holds no tree.
  if (!form) return fail(ErrorCode::Decode, "stored tree without its nodes");
  auto tree = RatchetTree::from_stored_form(*form);
  if (!tree) return std::unexpected(tree.error());
  return StoredTree{std::move(*tree), true};
}

// Message secrets: no past epochs are kept, so the list stays empty.
Bytes encode_message_secrets(const Group::State& s) {
  // The state must have a secret tree, as it is dereferenced here without a check.
  TlsWriter w;
  w.u8(kRecordVersion);
  w.u16(0);  // past epochs retained
  w.opaque(s.secret_tree->serialize());
  write_secret(w, s.secrets.sender_data_secret);
  w.vector([] {});  // past epochs
  return w.take();
}

Result<SecretTree> decode_message_secrets(ByteView bytes) {
  TlsReader r(bytes);
  if (r.u8() != kRecordVersion && r.ok()) r.fail("unknown message secrets version");
  r.u16();
  const Bytes tree = r.opaque();
  // Read only to move past it. Group::load takes the sender data secret from the epoch secrets
  // record.
  read_secret(r);
  // The callback runs only if the list has content, so the empty list written above passes and any
  // entry fails the record.
  r.vector([](TlsReader& body) { body.fail("past epochs are not kept"); });
  if (r.ok() && !r.empty()) r.fail("trailing bytes");
  if (!r.ok()) return std::unexpected(*r.error());
  return SecretTree::deserialize(tree);
}

Bytes encode_join_config(const GroupOptions& c) {
  TlsWriter w;
  w.u8(kRecordVersion);
  // decode_join_config reads these fields by position. The two zero counts keep their places in
  // the layout although nothing here uses them.
  w.u8(static_cast<std::uint8_t>(c.incoming));
  w.u32(static_cast<std::uint32_t>(c.padding_block));
  w.u16(0);  // past epochs kept
  w.u16(0);  // resumption PSKs kept
  w.u8(c.ratchet_tree_extension ? 1 : 0);
  w.u32(c.sender_ratchet.out_of_order_tolerance);
  w.u32(c.sender_ratchet.maximum_forward_distance);
  return w.take();
}

Result<GroupOptions> decode_join_config(ByteView bytes) {
  TlsReader r(bytes);
  GroupOptions c;
  if (r.u8() != kRecordVersion && r.ok()) r.fail("unknown join config version");
  const std::uint8_t incoming = r.u8();
  // Refused before the value can be used as a policy: the cast below accepts any number, but a
  // failed reader means the options are never returned.
  if (r.ok() && incoming > 1) r.fail("unknown wire-format policy");
  c.incoming = static_cast<IncomingWireFormat>(incoming);
  c.padding_block = r.u32();
  r.u16();
  r.u16();
  // Only 1 turns the extension on; any other byte reads as off.
  c.ratchet_tree_extension = r.u8() == 1;
  c.sender_ratchet.out_of_order_tolerance = r.u32();
  c.sender_ratchet.maximum_forward_distance = r.u32();
  if (r.ok() && !r.empty()) r.fail("trailing bytes");
  // The limits are applied again on load, so a record with larger numbers is an error and does not
  // become the group's settings.
  if (r.ok() && c.padding_block > kMaxPaddingBlock) r.fail("stored padding block too large");
  if (r.ok() && !ratchet_settings_in_bounds(c.sender_ratchet)) r.fail("stored ratchet window too large");
  if (!r.ok()) return std::unexpected(*r.error());
  return c;
}

// A fixed record without entries. Group::load requires it to exist but does not read its content.
Bytes encode_resumption_store() {
  TlsWriter w;
  w.u8(kRecordVersion);
  w.u16(0);         // limit
  w.vector([] {});  // entries
  w.u16(0);         // cursor
  return w.take();
}

// Group::load reads this layout back inline, index first and then the two keys, so both places
// must change together. It has no version byte of its own.
Bytes encode_node_key(NodeIndex index, const NodeKey& key) {
  TlsWriter w;
  w.u32(index);
  w.opaque(key.public_key);
  w.opaque(key.private_key);
  return w.take();
}

// Wraps binary values in JSON text, which load_bytes and the `value` helper in Group::load undo.
// The tree, the own leaf index and the list of node keys have JSON forms of their own and bypass
// this.
Result<void> store_bytes(StorageProvider& storage, std::string_view l, const std::string& key, ByteView value) {
  return storage.store(l, key, kestrane::base::as_bytes(json_bytes_value(value)));
}

// Loads one record; nothing when absent.
Result<std::optional<Bytes>> load_bytes(StorageProvider& storage, std::string_view l, const std::string& key) {
  auto raw = storage.load(l, key);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<Bytes>{};
  auto value = parse_json_bytes_value(**raw);
  if (!value) return std::unexpected(value.error());
  return std::optional<Bytes>{std::move(*value)};
}

}  // namespace

// Writes the records one after another and returns at the first failure, with the earlier ones
// already written. Everything is filed under the group id, except the node keys, whose storage key
// also contains the epoch and own leaf.
Result<void> Group::store(StorageProvider& storage) const {
  const State& s = state_;
  const std::string key = group_key_text(s.context.group_id);
  // Both hashes get a length prefix inside their record, which Group::load reads back with
  // opaque().
  const Bytes interim = encode_opaque(s.interim_transcript_hash);
  const Bytes tag = encode_opaque(s.confirmation_tag);
  // A pending own commit is the caller's to merge or drop; what is stored is
  // the state before it, which can commit again after a restart.
  const GroupStatus stored_status =
      s.status == GroupStatus::OwnCommitPending ? GroupStatus::Operational : s.status;
  const Bytes status{static_cast<std::uint8_t>(stored_status)};
  if (auto ok = storage.store(label::kTree, key, kestrane::base::as_bytes(encode_tree_record(s.suite, s.tree))); !ok) {
    return ok;
  }
  const std::pair<std::string_view, Bytes> records[] = {
      {label::kConfirmationTag, tag},
      {label::kGroupContext, encode(s.context)},
      {label::kInterimTranscriptHash, interim},
      {label::kGroupEpochSecrets, encode_epoch_secrets(s.secrets)},
  };
  for (const auto& [l, value] : records) {
    if (auto ok = store_bytes(storage, l, key, value); !ok) return ok;
  }
  if (auto ok = storage.store(label::kOwnLeafIndex, key, kestrane::base::as_bytes(json_number_value(s.own_leaf)));
      !ok) {
    return ok;
  }
  const std::pair<std::string_view, Bytes> rest[] = {
      {label::kMessageSecrets, encode_message_secrets(s)},
      {label::kResumptionPskStore, encode_resumption_store()},
      {label::kJoinConfig, encode_join_config(s.config)},
      {label::kGroupState, status},
  };
  for (const auto& [l, value] : rest) {
    if (auto ok = store_bytes(storage, l, key, value); !ok) return ok;
  }
  if (s.status == GroupStatus::Inactive) return {};
  // This epoch's private keys; the previous epoch's go.
  std::vector<Bytes> pairs;
  for (const auto& [index, k] : s.keys) pairs.push_back(encode_node_key(index, k));
  const std::string list = json_bytes_list(pairs);
  for (Bytes& p : pairs) kestrane::crypto::secure_zero(p);
  // The new epoch's keys are written before the old ones are removed, so a failure in between
  // leaves both records and not neither.
  auto stored = storage.store(label::kEpochKeyPairs, epoch_key_text(s.context.group_id, s.context.epoch, s.own_leaf),
                              kestrane::base::as_bytes(list));
  if (!stored) return stored;
  // Storing epoch 5 removes the record of epoch 4. Epoch 0 has no predecessor, and 0 - 1 would
  // wrap to the largest 64-bit number.
  if (s.context.epoch > 0) {
    auto removed =
        storage.remove(label::kEpochKeyPairs, epoch_key_text(s.context.group_id, s.context.epoch - 1, s.own_leaf));
    if (!removed) return removed;
  }
  // Cleared because Group::load refuses a group when either of these lists has entries.
  for (std::string_view l : {label::kQueuedProposals, label::kOwnLeafNodes}) {
    if (auto ok = storage.remove(l, key); !ok) return ok;
  }
  return {};
}

// Rewrites only the record that holds the secret tree, for when ratchets move but the epoch, the
// tree and the keys stay the same. The group must have a secret tree.
Result<void> Group::store_message_secrets(StorageProvider& storage) const {
  return store_bytes(storage, label::kMessageSecrets, group_key_text(state_.context.group_id),
                     encode_message_secrets(state_));
}

// Sets aside a batch of sending generations and stores the secret tree before any of them is used,
// so not every message needs a write. Storing first matters: a restart from an older record could
// otherwise give out the same ratchet key twice.
Result<void> Group::reserve_sending(StorageProvider& storage, std::uint32_t batch) {
  // Encrypting refuses these states anyway; nothing is reserved for them.
  if (!state_.secret_tree || state_.status == GroupStatus::Inactive || pending_) return {};
  SecretTree& tree = *state_.secret_tree;
  // Does nothing while part of the last batch is left. With a batch of 32, the first call writes
  // to storage and later calls return here until the count is back to 0.
  if (tree.reserved_ahead(state_.own_leaf, RatchetType::Application) > 0) return {};
  if (auto ok = tree.reserve(state_.own_leaf, RatchetType::Application, batch); !ok) return ok;
  auto stored = store_message_secrets(storage);
  // Without a stored record the reservation must not be used, so the count drops back and the next
  // call tries again.
  if (!stored) tree.drop_reservation(state_.own_leaf, RatchetType::Application);
  return stored;
}

std::uint32_t Group::sending_reserved() const {
  if (!state_.secret_tree) return 0;
  return state_.secret_tree->reserved_ahead(state_.own_leaf, RatchetType::Application);
}

Result<void> Group::release_sending(StorageProvider& storage) {
  // Zero also covers a missing secret tree, which makes the dereference below valid.
  if (sending_reserved() == 0) return {};
  // Dropped in memory first. If the write then fails, the stored record still holds the
  // reservation while this object no longer does.
  state_.secret_tree->drop_reservation(state_.own_leaf, RatchetType::Application);
  return store_message_secrets(storage);
}

// Returns nothing when a required record is absent, and an error when the records exist but cannot
// be read or do not fit together. Callers must keep these two results apart.
Result<std::optional<Group>> Group::load(StorageProvider& storage, ByteView group_id) {
  const std::string key = group_key_text(group_id);
  // Every label is read before deciding, in this order.
  const std::string_view order[] = {label::kTree,           label::kQueuedProposals,
                                    label::kGroupContext,   label::kInterimTranscriptHash,
                                    label::kConfirmationTag, label::kGroupEpochSecrets,
                                    label::kOwnLeafIndex,   label::kMessageSecrets,
                                    label::kResumptionPskStore, label::kJoinConfig,
                                    label::kOwnLeafNodes,   label::kGroupState};
  std::map<std::string_view, std::optional<Bytes>> raw;
  for (std::string_view l : order) {
    auto value = storage.load(l, key);
    if (!value) return std::unexpected(value.error());
    raw[l] = std::move(*value);
  }
  for (std::string_view l : order) {
    // The two lists are optional, since store() removes them. A single other record missing makes
    // the whole group count as not stored.
    if (l != label::kQueuedProposals && l != label::kOwnLeafNodes && !raw[l]) return std::optional<Group>{};
  }
  // Dereferences the record unchecked, so it is meant only for the labels that the loop above
  // found present.
  auto value = [&](std::string_view l) { return parse_json_bytes_value(*raw[l]); };
  // Lists this library never writes must at least be well-formed and empty.
  for (std::string_view l : {label::kQueuedProposals, label::kOwnLeafNodes}) {
    if (!raw[l]) continue;
    auto list = parse_json_bytes_list(*raw[l]);
    if (!list) return std::unexpected(list.error());
    if (!list->empty()) return fail(ErrorCode::Unsupported, "stored " + std::string(l) + " are not supported");
  }

  State s;
  auto built = decode_tree_record(*raw[label::kTree]);
  if (!built) return std::unexpected(built.error());
  s.tree = std::move(built->tree);
  auto context = value(label::kGroupContext);
  if (!context) return std::unexpected(context.error());
  auto ctx = decode<GroupContext>(*context);
  if (!ctx) return std::unexpected(ctx.error());
  s.context = std::move(*ctx);
  auto suite = CipherSuite::from_id(s.context.cipher_suite);
  if (!suite) return std::unexpected(suite.error());
  s.suite = *suite;
  // The two records share one form, a single length-prefixed value, and differ only in the field
  // they fill.
  for (auto [l, target] : {std::pair{label::kInterimTranscriptHash, &s.interim_transcript_hash},
                           std::pair{label::kConfirmationTag, &s.confirmation_tag}}) {
    auto v = value(l);
    if (!v) return std::unexpected(v.error());
    TlsReader r(*v);
    *target = r.opaque();
    if (r.ok() && !r.empty()) r.fail("trailing bytes");
    if (!r.ok()) return std::unexpected(*r.error());
  }
  auto secrets = value(label::kGroupEpochSecrets);
  if (!secrets) return std::unexpected(secrets.error());
  auto epoch_secrets = decode_epoch_secrets(*secrets);
  if (!epoch_secrets) return std::unexpected(epoch_secrets.error());
  s.secrets = std::move(*epoch_secrets);
  // The limit ensures that the cast to a leaf index loses nothing.
  auto leaf = parse_json_number_value(*raw[label::kOwnLeafIndex], UINT32_MAX);
  if (!leaf) return std::unexpected(leaf.error());
  s.own_leaf = static_cast<LeafIndex>(*leaf);
  auto messages = value(label::kMessageSecrets);
  if (!messages) return std::unexpected(messages.error());
  auto secret_tree = decode_message_secrets(*messages);
  if (!secret_tree) return std::unexpected(secret_tree.error());
  s.secret_tree = std::move(*secret_tree);
  auto config = value(label::kJoinConfig);
  if (!config) return std::unexpected(config.error());
  auto join_config = decode_join_config(*config);
  if (!join_config) return std::unexpected(join_config.error());
  s.config = *join_config;
  auto status = value(label::kGroupState);
  if (!status) return std::unexpected(status.error());
  // Size and range are checked before the cast, since an enum would take any byte without
  // complaint.
  if (status->size() != 1 || (*status)[0] > 3) return fail(ErrorCode::Decode, "unknown stored group state");
  s.status = static_cast<GroupStatus>((*status)[0]);
  // A pending marker from an older store has no staged commit behind it.
  if (s.status == GroupStatus::OwnCommitPending) s.status = GroupStatus::Operational;
  // A context of another group would make this one store itself under that group's key.
  // The tree, in either form, must give the tree hash the context holds: a
  // tree that loaded without it would be written back in the current form
  // and then refused.
  if (s.tree.leaf_count() != s.secret_tree->leaf_count() || !s.tree.leaf(s.own_leaf) ||
      !std::ranges::equal(s.context.group_id, group_id) || s.tree.tree_hash(s.suite) != s.context.tree_hash) {
    // Each record may decode well and still belong to another epoch than the rest. Differing leaf
    // counts or a blank own leaf end here too, before the leaf and epoch are used to look up the
    // node keys.
    return fail(ErrorCode::Decode, "stored group records disagree");
  }

  auto pairs = storage.load(label::kEpochKeyPairs, epoch_key_text(group_id, s.context.epoch, s.own_leaf));
  if (!pairs) return std::unexpected(pairs.error());
  // A missing record is no error and leaves the key map empty, because store() writes no node keys
  // for an inactive group.
  if (*pairs) {
    auto list = parse_json_bytes_list(**pairs);
    if (!list) return std::unexpected(list.error());
    for (Bytes& item : *list) {
      TlsReader r(item);
      const NodeIndex index = r.u32();
      NodeKey k;
      k.public_key = r.opaque();
      k.private_key = read_secret(r);
      if (r.ok() && !r.empty()) r.fail("trailing bytes");
      // Wiped as soon as the keys are copied out and before the error check, so a malformed entry
      // is cleared too.
      kestrane::crypto::secure_zero(item);
      if (!r.ok()) return std::unexpected(*r.error());
      // If an index occurs twice, the later entry wins.
      s.keys[index] = std::move(k);
    }
  }
  return std::optional<Group>{Group(std::move(s))};
}

// The caller supplies epoch and own leaf because the node keys are filed under both. Nothing is
// loaded, and the first failed removal ends the call.
Result<void> Group::erase(StorageProvider& storage, ByteView group_id, std::uint64_t epoch, LeafIndex own_leaf) {
  const std::string key = group_key_text(group_id);
  // Must name each label that store() writes under the group key, or that record would outlive the
  // group. erase_by_key has the same list, so a new label goes into both.
  for (std::string_view l :
       {label::kTree, label::kConfirmationTag, label::kGroupContext, label::kInterimTranscriptHash,
        label::kOwnLeafIndex, label::kGroupEpochSecrets, label::kMessageSecrets, label::kResumptionPskStore,
        label::kJoinConfig, label::kOwnLeafNodes, label::kGroupState, label::kQueuedProposals}) {
    if (auto ok = storage.remove(l, key); !ok) return ok;
  }
  return storage.remove(label::kEpochKeyPairs, epoch_key_text(group_id, epoch, own_leaf));
}

// Erases a group of which only the id is known, even one that Group::load would refuse. Epoch and
// own leaf are taken from the stored records.
Result<void> Group::erase_by_key(StorageProvider& storage, ByteView group_id) {
  const std::string key = group_key_text(group_id);
  std::optional<std::pair<std::uint64_t, LeafIndex>> at;
  auto context = load_bytes(storage, label::kGroupContext, key);
  // Only a storage error stops the erase. A context that cannot be parsed is passed over, so that
  // damaged records can still be removed.
  if (!context && context.error().code == ErrorCode::Storage) return std::unexpected(context.error());
  auto leaf = storage.load(label::kOwnLeafIndex, key);
  if (!leaf) return std::unexpected(leaf.error());
  // Has to happen before the loop below, which deletes the two records that epoch and leaf are
  // read from.
  if (context && *context && *leaf) {
    auto ctx = decode<GroupContext>(**context);
    auto index = parse_json_number_value(**leaf, UINT32_MAX);
    if (ctx && index) at = std::pair{ctx->epoch, static_cast<LeafIndex>(*index)};
  }
  for (std::string_view l :
       {label::kTree, label::kConfirmationTag, label::kGroupContext, label::kInterimTranscriptHash,
        label::kOwnLeafIndex, label::kGroupEpochSecrets, label::kMessageSecrets, label::kResumptionPskStore,
        label::kJoinConfig, label::kOwnLeafNodes, label::kGroupState, label::kQueuedProposals}) {
    if (auto ok = storage.remove(l, key); !ok) return ok;
  }
  // Without both numbers the storage key of the node keys cannot be built, so the call ends with
  // the group's own records removed.
  if (!at) return {};
  return storage.remove(label::kEpochKeyPairs, epoch_key_text(group_id, at->first, at->second));
}

Result<void> store_key_package_bundle(StorageProvider& storage, const CipherSuite& suite,
                                      const KeyPackageWithKeys& bundle) {
  TlsWriter w;
  w.u8(kRecordVersion);
  bundle.key_package.encode(w);
  write_secret(w, bundle.init_private_key);
  write_secret(w, bundle.encryption_private_key);
  Bytes value = w.take();
  // The record is filed under the key package's reference, the same value a Welcome carries for
  // each joiner, so the matching private keys can be found from it.
  const Bytes ref = suite.make_key_package_ref(encode(bundle.key_package));
  auto ok = store_bytes(storage, label::kKeyPackage, key_package_ref_key_text(ref), value);
  // Wiped before returning, whether or not the store succeeded.
  kestrane::crypto::secure_zero(value);
  return ok;
}

Result<std::optional<KeyPackageWithKeys>> load_key_package_bundle(StorageProvider& storage, ByteView ref) {
  auto value = load_bytes(storage, label::kKeyPackage, key_package_ref_key_text(ref));
  if (!value) return std::unexpected(value.error());
  // An unknown reference gives an empty result, not an error.
  if (!*value) return std::optional<KeyPackageWithKeys>{};
  TlsReader r(**value);
  KeyPackageWithKeys bundle;
  if (r.u8() != kRecordVersion && r.ok()) r.fail("unknown key package bundle version");
  bundle.key_package = KeyPackage::decode(r);
  bundle.init_private_key = read_secret(r);
  bundle.encryption_private_key = read_secret(r);
  if (r.ok() && !r.empty()) r.fail("trailing bytes");
  // The reader works on this buffer, so it is wiped only after the last read, yet before the error
  // check, which clears it for broken records as well.
  kestrane::crypto::secure_zero(**value);
  if (!r.ok()) return std::unexpected(*r.error());
  return std::optional<KeyPackageWithKeys>{std::move(bundle)};
}

Result<void> delete_key_package_bundle(StorageProvider& storage, ByteView ref) {
  // Builds the storage key from the reference in the same way as storing and loading do, so all
  // three meet the same record.
  return storage.remove(label::kKeyPackage, key_package_ref_key_text(ref));
}

}  // namespace rfc9420
