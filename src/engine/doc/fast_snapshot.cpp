/*
 * Writes and reads the three-section snapshot body. Encoding checks the section sizes before the
 * body is written, since the length fields have only four bytes. Splitting checks each length
 * against the bytes left and returns views, which stay usable only while the caller keeps the
 * body's bytes. The op-log view can then go to decode_snapshot_oplog, which loads it into a
 * temporary store and copies the changes out.
 */
#include "engine/doc/fast_snapshot.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "engine/common/debug.h"
#include "engine/encoding/blob.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/oplog/change_store.h"

namespace vorn {

using kestrane::base::Bytes;
using kestrane::base::ByteView;

namespace {

// Low byte first: 258 is written as 2, 1, 0, 0. Bits above the 32nd are dropped, so the caller
// must have checked the size.
void put_u32(Bytes& out, std::size_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

}  // namespace

void write_fast_snapshot_body(const SnapshotParts& parts, Bytes& out) {
  put_u32(out, parts.oplog.size());
  out.insert(out.end(), parts.oplog.begin(), parts.oplog.end());
  if (parts.state) {
    put_u32(out, parts.state->size());
    out.insert(out.end(), parts.state->begin(), parts.state->end());
  } else {
    // A missing state still takes a section, one marker byte long, so that it stays distinct from
    // a present state of length 0.
    put_u32(out, 1);
    out.push_back(kNoStateMarker);
  }
  put_u32(out, parts.shallow_root.size());
  out.insert(out.end(), parts.shallow_root.begin(), parts.shallow_root.end());
}

std::expected<Bytes, EncodeError> encode_fast_snapshot_blob(const SnapshotParts& parts) {
  // A missing state counts as 1 for its marker byte, matching what write_fast_snapshot_body emits.
  std::size_t a = parts.oplog.size(), b = parts.state ? parts.state->size() : 1, c = parts.shallow_root.size();
  constexpr std::size_t kLimit = std::size_t{1} << 32;
  if (a >= kLimit || b >= kLimit || c >= kLimit)
    return std::unexpected(EncodeError::InternalError{message_with_location("snapshot length overflow")});
  return write_blob_with_header<EncodeError>(EncodeMode::FastSnapshot, a + b + c + 34,
                                             [&](Bytes& out) -> std::expected<void, EncodeError> {
                                               write_fast_snapshot_body(parts, out);
                                               return {};
                                             });
}

std::expected<SnapshotSections, VornError> split_fast_snapshot_body(ByteView body) {
  auto err = [](const char* text) { return std::unexpected(VornError(VornError::DecodeError{text})); };
  std::size_t at = 0;
  auto section = [&](const char* too_long) -> std::expected<ByteView, VornError> {
    // `at` never passes the end of the body, so this subtraction cannot wrap.
    if (body.size() - at < 4) return err("decode_snapshot: unexpected end of snapshot bytes");
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::size_t>(body[at + i]) << (8 * i);
    at += 4;
    // Compared with the bytes left rather than as `at + n`, so a huge claimed length cannot
    // overflow the sum.
    if (n > body.size() - at) return err(too_long);
    ByteView v = body.subspan(at, n);
    at += n;
    return v;
  };
  SnapshotSections s;
  auto oplog = section("decode_snapshot: invalid oplog bytes length");
  if (!oplog) return std::unexpected(oplog.error());
  s.oplog = *oplog;
  auto state = section("decode_snapshot: invalid state bytes length");
  if (!state) return std::unexpected(state.error());
  if (!(state->size() == 1 && (*state)[0] == kNoStateMarker)) s.state = *state;
  auto shallow = section("decode_snapshot: invalid shallow root bytes length");
  if (!shallow) return std::unexpected(shallow.error());
  s.shallow_root = *shallow;
  if (at != body.size()) return err("decode_snapshot: trailing bytes after snapshot");
  return s;
}

std::expected<std::vector<Change>, VornError> decode_snapshot_oplog(EngineArena& arena, ByteView oplog) {
  // The store lives only for this call, with a counter of its own; the changes are copied out
  // before it goes.
  ChangeStore tmp(arena, std::make_shared<std::atomic<std::int64_t>>(0));
  auto info = tmp.import_all(SharedBytes::copy_of(oplog));
  if (!info) return std::unexpected(info.error());
  std::vector<Change> out;
  tmp.visit_all_changes([&](const Change& c) { out.push_back(c); });
  // Changes with equal lamports keep the order in which the store visited them.
  std::stable_sort(out.begin(), out.end(), [](const Change& a, const Change& b) { return a.lamport < b.lamport; });
  return out;
}

}  // namespace vorn
