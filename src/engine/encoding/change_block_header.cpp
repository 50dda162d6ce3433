/*
 * Cuts a block's bytes back into fields and rebuilds from them the peers, start counters,
 * dependencies and lamports of its changes. EncodedBlock::deserialize yields views, and
 * decode_change_block_meta_into then walks the header from front to back, refusing numbers that do
 * not describe a proper run of changes. Key and container tables wait until ensure_tables is
 * called, which decodes them once and keeps them in the header behind a mutex. Damaged input comes
 * back as an error value, so callers have to check the result before using it.
 */
#include "engine/encoding/change_block_header.h"

#include <limits>

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/columnar/columnar.h"
#include "engine/columnar/rle.h"
#include "engine/encoding/column_values.h"

namespace vorn {

using kestrane::base::ByteView;
using kestrane::base::Bytes;

// The text is joined to the prefix without a separator, so callers begin it with a space or a
// colon.
VornError block_error(std::string_view text) { return VornError::DecodeError{fmt::format("{}{}", kDecodeBlockError, text)}; }

Serial<EncodedBlock> EncodedBlock::deserialize(ByteView bytes) {
  // Filled in place, and returned as it is on every path. Anything the
  // plain read does not take (an overlong number, a short field) is read
  // again here, which takes the same blocks alike and names what is wrong
  // with the others.
  Serial<EncodedBlock> out;
  if (out->read_plain(bytes)) return out;
  SerialReader r(bytes);
  EncodedBlock& b = *out;
  // This list and the one below must name the fields in the order serialize writes them, since the
  // bytes carry no field names.
  for (std::uint32_t* f : {&b.counter_start, &b.counter_len, &b.lamport_start, &b.lamport_len, &b.n_changes}) {
    auto v = r.u32();
    if (!v) {
      out = std::unexpected(std::move(v.error()));
      return out;
    }
    *f = *v;
  }
  // The fields are views into the input, so the bytes must outlive the block.
  for (ByteView* f : {&b.header, &b.change_meta, &b.cids, &b.keys, &b.positions, &b.ops, &b.delete_id_starts, &b.values}) {
    auto v = r.bytes();
    if (!v) {
      out = std::unexpected(std::move(v.error()));
      return out;
    }
    *f = *v;
  }
  return out;
}

void EncodedBlock::serialize(Bytes& out) const {
  SerialWriter w(out);
  for (std::uint32_t f : {counter_start, counter_len, lamport_start, lamport_len, n_changes}) w.u32(f);
  for (ByteView f : {header, change_meta, cids, keys, positions, ops, delete_id_starts, values}) w.bytes(f);
}

namespace {

// The header's plain LEB128 numbers, with the texts of a byte reader.
struct PlainReader {
  ByteView data;
  std::size_t pos = 0;

  // Takes seven bits per byte, lowest first, until a byte without the high bit: AC 02 gives 44 +
  // (2 << 7) = 300. Padded forms such as 80 00 are accepted, here as 0. Running out of data is an
  // error.
  std::expected<std::uint64_t, VornError> leb() {
    std::uint64_t v = 0;
    for (unsigned i = 0;; ++i) {
      if (pos >= data.size()) return std::unexpected(block_error(" failed to fill whole buffer"));
      std::uint8_t b = data[pos++];
      // The tenth byte is shifted by 63, so just one bit of it fits. A larger byte, or one that
      // asks for an eleventh, is refused, which also keeps the shift below 64. The rest of the
      // number is skipped first.
      if (i == 9 && b > 1) {
        while ((b & 0x80) && pos < data.size()) b = data[pos++];
        return std::unexpected(block_error(" The number being read is larger than can be represented"));
      }
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
  }
};

}  // namespace

// Fills a header whose vectors must start out empty, as entries are appended and then addressed
// from 0. On failure it may be left half filled, so the caller has to discard it.
std::expected<void, VornError> decode_change_block_meta_into(const EncodedBlock& block, ChangeBlockHeader& header) {
  const std::uint32_t n = block.n_changes;
  if (n == 0) return std::unexpected(block_error(": empty change block"));
  PlainReader r{block.header};
  auto p = r.leb();
  if (!p) return std::unexpected(p.error());
  // Keeps the multiplication by 8 on the next line from wrapping: 2^61 * 8 would be 0 in 64 bits
  // and pass the size test.
  if (*p >= (std::uint64_t{1} << 61)) return std::unexpected(block_error(": peer length overflow"));
  // At least one peer is required because index 0 is read below as the block's own. The size test
  // also bounds the reserve that follows.
  if (*p == 0 || block.header.size() - r.pos < *p * 8) return std::unexpected(block_error(": invalid peer table"));
  header.peers.reserve(*p);
  for (std::uint64_t i = 0; i < *p; ++i) {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(block.header[r.pos + k]) << (8 * k);
    r.pos += 8;
    header.peers.push_back(v);
  }
  // Each change's length, held where its start counter goes below.
  std::vector<Counter>& lengths = header.counters;
  // n comes from the input, but a stored length takes at least one byte, so the header's size caps
  // the reservation.
  lengths.reserve(std::min<std::size_t>(n, block.header.size()) + 1);
  std::int64_t sum = 0;
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    auto len = r.leb();
    if (!len) return std::unexpected(len.error());
    auto l = static_cast<Counter>(static_cast<std::uint32_t>(*len));
    // Summed in 64 bits and tested at each step, so the total is caught leaving the Counter range
    // before it could overflow.
    sum += l;
    if (sum > std::numeric_limits<Counter>::max() || sum < std::numeric_limits<Counter>::min())
      return std::unexpected(block_error(": counter length overflow"));
    lengths.push_back(l);
  }
  // The last length is not stored; it is what remains of the block's total. With counter_len 12
  // and stored lengths 3 and 4, it is 5.
  std::int64_t last = static_cast<std::int64_t>(static_cast<Counter>(block.counter_len)) - sum;
  if (last > std::numeric_limits<Counter>::max() || last < std::numeric_limits<Counter>::min())
    return std::unexpected(block_error(": invalid counter length"));
  lengths.push_back(static_cast<Counter>(last));
  // Copied now because the loop over the dependencies replaces the lengths with start counters,
  // while the last lamport still needs this one.
  const Counter last_length = lengths.back();
  // Every change spans at least one counter: a negative or empty length is
  // damaged or hostile input, never written.
  for (Counter l : lengths)
    if (l < 1) return std::unexpected(VornError(VornError::DecodeDataCorruptionError{}));

  auto bad_deps = [] { return std::unexpected(block_error(": invalid deps")); };
  // From here on the columns follow one another without an index: a decoder's rest() is where the
  // next one begins, so they must be read in this order and in full.
  ByteView rest = block.header.subspan(r.pos);
  BoolRleDecoder self_dec(rest);
  ColumnValues<bool> dep_on_self;
  if (!read_column_values(self_dec, n, dep_on_self)) return bad_deps();
  RleDecoder<std::uint64_t> len_dec(self_dec.rest());
  ColumnValues<std::uint64_t> deps_len;
  if (!read_column_values(len_dec, n, deps_len)) return bad_deps();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < deps_len.size(); ++i) {
    // The counts are input too, and a wrapped sum could slip under the limit below.
    if (__builtin_add_overflow(total, deps_len[i], &total)) return bad_deps();
  }
  // A run-length column can claim a huge number of entries in a few bytes. This limit bounds how
  // many dependencies get decoded.
  if (total > block.header.size()) return bad_deps();
  RleDecoder<std::uint64_t> peer_dec(len_dec.rest());
  ColumnValues<std::uint64_t> dep_peers;
  if (!read_column_values(peer_dec, total, dep_peers)) return bad_deps();
  auto ctr_dec = DeltaOfDeltaDecoder::create(peer_dec.rest());
  if (!ctr_dec) return bad_deps();
  ColumnValues<std::uint32_t> dep_ctrs;
  if (!read_column_u32(*ctr_dec, total, dep_ctrs)) return bad_deps();

  header.deps.reserve(n);
  // Kept in 64 bits so that adding a length cannot overflow before the range test at the end of
  // the loop.
  std::int64_t running = static_cast<Counter>(block.counter_start);
  // Runs on across the changes, since their dependencies share one flat pair of columns.
  std::size_t di = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    Frontiers f;
    const auto start = static_cast<Counter>(running);
    if (dep_on_self[i]) {
      // The predecessor of a change at counter 0 or below is no op at all.
      if (start <= 0) return std::unexpected(block_error(": invalid self dependency"));
      // The flag stands for the op just before the change: a start of 10 gives counter 9 on peer
      // 0.
      f.push(ID{header.peers[0], start - 1});
    }
    for (std::uint64_t k = 0; k < deps_len[i]; ++k, ++di) {
      if (di >= dep_peers.size() || di >= dep_ctrs.size()) return bad_deps();
      std::uint64_t pi = dep_peers[di];
      if (pi >= header.peers.size()) return std::unexpected(block_error(": invalid peer index"));
      // A counter past the signed range names no op; as a Counter it would
      // be negative, which every version holds.
      if (dep_ctrs[di] > static_cast<std::uint32_t>(std::numeric_limits<Counter>::max())) return bad_deps();
      ID dep{header.peers[pi], static_cast<Counter>(dep_ctrs[di])};
      // A dependency on the block's own peer other than the predecessor
      // would be lost when the change merges into the one before it.
      if (dep.peer == header.peers[0] && dep.counter != start - 1)
        return std::unexpected(VornError(VornError::DecodeDataCorruptionError{}));
      f.push(dep);
    }
    header.deps.push_back(std::move(f));
    // Must be read before the next line, because lengths and header.counters are the same vector.
    // From start 10, lengths 3, 4, 5 become starts 10, 13, 17.
    const Counter length = lengths[i];
    header.counters[i] = start;
    running += length;
    if (running > std::numeric_limits<Counter>::max()) return std::unexpected(block_error(": counter overflow"));
  }

  auto bad_lamport = [] { return std::unexpected(block_error(": invalid lamport")); };
  auto lp_dec = DeltaOfDeltaDecoder::create(ctr_dec->rest());
  if (!lp_dec) return bad_lamport();
  header.lamports.reserve(n);
  // One value fewer than there are changes, as the encoder leaves out the last lamport.
  if (!read_column_u32(*lp_dec, n - 1, header.lamports)) return bad_lamport();
  std::uint32_t lend;
  if (__builtin_add_overflow(block.lamport_start, block.lamport_len, &lend)) return bad_lamport();
  auto last_len = static_cast<std::uint32_t>(last_length);
  if (lend < last_len) return bad_lamport();
  // Worked out backwards from the block's end: lamport_start 20, lamport_len 15 and a last length
  // of 5 give 35 - 5 = 30. The test above keeps the subtraction from going below 0.
  header.lamports.push_back(lend - last_len);

  std::int64_t end = static_cast<std::int64_t>(static_cast<Counter>(block.counter_start)) +
                     static_cast<std::int64_t>(static_cast<Counter>(block.counter_len));
  if (end > std::numeric_limits<Counter>::max() || end < std::numeric_limits<Counter>::min())
    return std::unexpected(block_error(": counter overflow"));
  // One entry more than there are changes, so counters[i + 1] - counters[i] is the length of
  // change i, the last one included.
  header.counters.push_back(static_cast<Counter>(end));
  // A peer's change comes after its previous one: a lamport below the end of
  // the change before would encode again as a block that no longer decodes.
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    // Added in 64 bits, since a lamport near the 32-bit limit plus a length would wrap and look
    // small.
    const std::uint64_t prev_end =
        std::uint64_t{header.lamports[i]} + static_cast<std::uint64_t>(header.counters[i + 1] - header.counters[i]);
    if (header.lamports[i + 1] < prev_end) return bad_lamport();
  }
  header.peer = header.peers[0];
  header.n_changes = n;
  header.counter = static_cast<Counter>(block.counter_start);
  return {};
}

// The header is shared as const and handed out only after decoding has succeeded, so a half-filled
// one stays in here.
std::expected<std::shared_ptr<const ChangeBlockHeader>, VornError> decode_change_block_meta(const EncodedBlock& block) {
  auto header = std::make_shared<ChangeBlockHeader>();
  if (auto r = decode_change_block_meta_into(block, *header); !r) return std::unexpected(r.error());
  return header;
}

// The EncodedBlock is dropped on return. The header's key and container tables are still unset
// then, and ensure_tables needs the block passed in again.
std::expected<std::shared_ptr<const ChangeBlockHeader>, VornError> decode_block_header(ByteView bytes) {
  auto block = EncodedBlock::deserialize(bytes);
  if (!block) return std::unexpected(block_error(" " + block.error().display()));
  return decode_change_block_meta(*block);
}

// Appends to out. On failure, keys read before the damage remain there, so out should not be used
// then.
std::expected<void, VornError> decode_block_keys_into(ByteView keys, std::vector<InternalString>& out) {
  const bool ok = for_each_block_key(keys, [&](std::string_view text) {
    out.emplace_back(text);
    return true;
  });
  if (!ok) return std::unexpected(VornError(VornError::DecodeDataCorruptionError{}));
  return {};
}

std::expected<std::vector<InternalString>, VornError> decode_block_keys(ByteView keys) {
  std::vector<InternalString> out;
  if (auto ok = decode_block_keys_into(keys, out); !ok) return std::unexpected(ok.error());
  return out;
}

// Appends container ids, resolving their indexes through the peers of the header and the keys of
// the same block, which therefore have to be decoded first.
std::expected<void, VornError> decode_block_cids_into(ByteView cids, const std::vector<PeerID>& peers,
                                                      const std::vector<InternalString>& keys,
                                                      std::vector<ContainerID>& out) {
  SerialReader r(cids);
  auto count = r.u64();
  if (!count) return std::unexpected(VornError::from_columnar_error(serialize_error(count.error())));
  // The count is unchecked input, so the advance reservation stops at 65,536 entries; a longer
  // table grows as it is read.
  out.reserve(out.size() + std::min<std::uint64_t>(*count, 65'536));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto fields = r.u64();
    if (!fields) return std::unexpected(VornError::from_columnar_error(serialize_error(fields.error())));
    if (*fields < 4)
      return std::unexpected(VornError::from_columnar_error(serialize_error(SerialError::custom(kMissingField))));
    auto is_root = r.boolean();
    // From here an error is passed along instead of reading on, so testing the last field covers
    // the four reads and reports the first failure.
    auto kind = is_root ? r.u8() : Serial<std::uint8_t>(std::unexpected(is_root.error()));
    auto peer_index = kind ? r.u64() : Serial<std::uint64_t>(std::unexpected(kind.error()));
    auto key_or_counter = peer_index ? r.i32() : Serial<std::int32_t>(std::unexpected(peer_index.error()));
    if (!key_or_counter) return std::unexpected(VornError::from_columnar_error(serialize_error(key_or_counter.error())));
    ContainerType type = ContainerType::from_u8(*kind);
    if (*is_root) {
      // For a root this number is a key index, so a negative one is refused before the cast would
      // make it huge. The peer index goes unused.
      if (*key_or_counter < 0 || static_cast<std::size_t>(*key_or_counter) >= keys.size())
        return std::unexpected(VornError(VornError::DecodeDataCorruptionError{}));
      const InternalString& name = keys[static_cast<std::size_t>(*key_or_counter)];
      // The name is checked here because root_unchecked is used below. Names with kMergeablePrefix
      // are let through even if the usual rule refuses them.
      if (!is_valid_root_container_name(name.as_str()) && !std::string_view(name.as_str()).starts_with(kMergeablePrefix))
        return std::unexpected(VornError(VornError::DecodeDataCorruptionError{}));
      out.push_back(ContainerID::root_unchecked(name, type));
    } else {
      if (*peer_index >= peers.size()) return std::unexpected(VornError(VornError::DecodeDataCorruptionError{}));
      out.push_back(ContainerID::normal(peers[*peer_index], *key_or_counter, type));
    }
  }
  return {};
}

std::expected<std::vector<ContainerID>, VornError> decode_block_cids(ByteView cids, const std::vector<PeerID>& peers,
                                                                     const std::vector<InternalString>& keys) {
  std::vector<ContainerID> out;
  if (auto ok = decode_block_cids_into(cids, peers, keys, out); !ok) return std::unexpected(ok.error());
  return out;
}

// Null until ensure_tables has decoded the keys. The pointer is used after the lock is released,
// which relies on ensure_tables filling the table once and not replacing it.
const std::vector<InternalString>* ChangeBlockHeader::keys() const {
  std::lock_guard lock(tables_mu_);
  return keys_ ? &*keys_ : nullptr;
}

const std::vector<ContainerID>* ChangeBlockHeader::cids() const {
  std::lock_guard lock(tables_mu_);
  return cids_ ? &*cids_ : nullptr;
}

// Decodes what is still missing, under the lock, so concurrent callers do the work once. The block
// must be the one this header came from, since its container ids index this header's peers. A
// failure leaves that table unset, and a later call tries again.
std::expected<void, VornError> ChangeBlockHeader::ensure_tables(const EncodedBlock& block) const {
  std::lock_guard lock(tables_mu_);
  if (!keys_) {
    auto k = decode_block_keys(block.keys);
    if (!k) return std::unexpected(k.error());
    keys_ = std::move(*k);
  }
  // Comes second because root names are looked up in keys_. If this step fails, the keys already
  // decoded are kept.
  if (!cids_) {
    auto c = decode_block_cids(block.cids, peers, *keys_);
    if (!c) return std::unexpected(c.error());
    cids_ = std::move(*c);
  }
  return {};
}

}  // namespace vorn
