/*
 * Serializes a text state in two passes over its elements: the first joins the text, the second
 * turns each chunk and anchor into a row while numbering peers and style keys. The peer table
 * follows the text, once the rows have named their peers; then come the rows as four columns, the
 * keys and the marks.
 */
#include "engine/container/richtext/text_snapshot_writer.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "base/varint.h"
#include "engine/columnar/columnar.h"
#include "engine/common/fault.h"
#include "engine/encoding/value_codec.h"
#include "engine/state/state_decode.h"

namespace vorn {

namespace {

struct SpanRow {
  std::uint64_t peer_idx;
  std::int32_t counter, lamport_sub, len;
};
struct Mark {
  std::uint64_t key_idx;
  VornValue value;
  std::uint8_t info;
};

// The difference stays the same along a run where both advance together; lamport 3 with counter 5
// gives -2.
std::int32_t lamport_sub(Lamport lamport, Counter counter) {
  return static_cast<std::int32_t>(lamport - static_cast<std::uint32_t>(counter));
}

}  // namespace

void encode_text_snapshot(std::span<const RichtextElem> elements, kestrane::base::Bytes& out) {
  std::string text;
  for (const RichtextElem& e : elements)
    if (const auto* c = std::get_if<TextChunk>(&e)) text += c->as_str();
  kestrane::base::write_uvarint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());

  PeerTableWriter peers;
  std::vector<SpanRow> rows;
  std::vector<Mark> marks;
  std::vector<InternalString> keys;
  std::unordered_map<InternalString, std::uint64_t> key_index;
  for (const RichtextElem& e : elements) {
    if (const auto* c = std::get_if<TextChunk>(&e)) {
      // The len column also tells the row kind: 0 is a Start anchor and -1 an End, so an empty
      // chunk would pass for a Start.
      VORN_ASSERT(c->unicode_len > 0);
      rows.push_back(SpanRow{peers.index_of(c->id.peer), c->id.counter, lamport_sub(c->id.lamport, c->id.counter),
                             static_cast<std::int32_t>(c->unicode_len)});
      continue;
    }
    const auto& a = std::get<StyleAnchor>(e);
    const StyleOp& s = *a.style;
    std::uint64_t p = peers.index_of(s.peer);
    if (a.anchor_type == AnchorType::Start) {
      rows.push_back(SpanRow{p, s.cnt, lamport_sub(s.lamport, s.cnt), 0});
      auto [it, fresh] = key_index.try_emplace(s.key, keys.size());
      if (fresh) keys.push_back(s.key);
      // Marks follow the order of the Start rows, so the nth row with len 0 belongs to the nth
      // mark.
      marks.push_back(Mark{it->second, s.value, s.info.data});
    } else {
      // The End anchor's counter and lamport are both one higher, so the Start's difference holds
      // for it too.
      rows.push_back(SpanRow{p, s.cnt + 1, lamport_sub(s.lamport, s.cnt), -1});
    }
  }
  peers.write(out);

  SerialWriter w(out);
  w.u64(3);
  w.u64(4);
  std::vector<std::uint64_t> peer_col;
  std::vector<std::int32_t> counter_col, lamport_col, len_col;
  for (const SpanRow& r : rows) {
    peer_col.push_back(r.peer_idx);
    counter_col.push_back(r.counter);
    lamport_col.push_back(r.lamport_sub);
    len_col.push_back(r.len);
  }
  serialize_delta_rle_column(w, peer_col);
  serialize_delta_rle_column_i32(w, counter_col);
  serialize_delta_rle_column_i32(w, lamport_col);
  serialize_delta_rle_column_i32(w, len_col);
  w.u64(keys.size());
  for (const InternalString& k : keys) w.text(k.as_str());
  w.u64(marks.size());
  for (const Mark& m : marks) {
    w.u64(3);
    w.u64(m.key_idx);
    serialize_value(m.value, out);
    w.u8(m.info);
  }
}

}  // namespace vorn
