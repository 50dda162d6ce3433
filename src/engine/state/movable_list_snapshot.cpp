// The snapshot form of a movable list: the visible values, then a peer table
// and four tables of slots, element ids and value ids.

#include <algorithm>

#include <fmt/format.h>

#include "base/varint.h"
#include "engine/columnar/columnar.h"
#include "engine/columnar/columnar_error.h"
#include "engine/encoding/value_codec.h"
#include "engine/state/movable_list_state.h"
#include "engine/state/state_decode.h"

namespace vorn {

namespace {

using kestrane::base::Bytes;
using kestrane::base::ByteView;

// A suffix that ends in a colon and space is followed by the lower-level error text in `detail`;
// the others stand alone.
VornError ml_error(std::string_view suffix, std::string detail = {}) {
  return VornError::DecodeError{fmt::format("{}: {}{}", kDecodeMovableListState, suffix, detail)};
}

// Reads rows of several columns at once: none when any column has ended.
template <class... T>
struct Rows {
  std::tuple<T...> decoders;
  // Gives true with `out` filled, false at the end of a column, or the decoder's error text. The
  // first column to end or fail stops the later ones from being read, so after false or an error
  // `out` may be partly overwritten and must not be used.
  template <class Out>
  std::expected<bool, std::string> next(Out& out) {
    std::string err;
    bool ended = false;
    auto one = [&](auto& dec, auto& slot) {
      if (!err.empty() || ended) return;
      auto v = dec.next();
      if (!v) {
        err = to_string(v.error());
        return;
      }
      if (!*v) {
        ended = true;
        return;
      }
      slot = **v;
    };
    // Pairs each decoder with the field at the same place in `out`, left to right.
    std::apply([&](auto&... d) { std::apply([&](auto&... o) { (one(d, o), ...); }, out); }, decoders);
    if (!err.empty()) return std::unexpected(err);
    return !ended;
  }
};

// Runs let a few bytes claim any number of slots, and every slot is a leaf in
// memory. A state may hold any list of up to 2^20 slots beyond its visible
// values, however tightly its own encoder packed them; past that it needs a
// byte of state per 8 slots (a slot written plainly takes three bytes or more).
constexpr std::uint64_t kSlotsAlwaysAllowed = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxSlotsPerStateByte = 8;
constexpr const char* kMoreSlotsThanBytes = "more slots than the state's bytes can hold";

}  // namespace

// Walks the slots once and gathers the columns in encoders, because the peer table must come
// before them in the bytes and is complete only after the walk. Ids that can be derived are left
// out: an element id equal to its slot's id, and a value id equal to the element id, cost just a
// true flag.
void MovableListState::encode_snapshot(Bytes& out) const {
  std::vector<VornValue> values = values_in_range(0, len());
  kestrane::base::write_uvarint(out, values.size());
  for (const VornValue& v : values) serialize_value(v, out);

  PeerTableWriter peers;
  // Each entry counts the hidden slots after one visible slot, and the first entry those before
  // any visible one. Slots hidden, A, hidden, hidden, B give 1, 2, 0.
  std::vector<std::uint64_t> invisible{0};
  // The leading true values are fillers that keep these columns as long as `invisible`.
  std::vector<bool> pos_eq{true}, set_eq{true};
  DeltaRleEncoder slot_peer, slot_counter, slot_lamport, elem_peer, elem_lamport, set_peer, set_lamport;
  for (const MovableListItem& slot : list_.iter()) {
    if (slot.pointed_by) {
      IdLp elem = *slot.pointed_by;
      const MovableListElement& e = elements_.at(elem);
      // `a` stops holding once the element moves to another slot, `b` once its value is set by a
      // later op.
      bool a = slot.id.idlp() == elem, b = e.value_id == elem;
      invisible.push_back(0);
      pos_eq.push_back(a);
      set_eq.push_back(b);
      slot_peer.push(peers.index_of(slot.id.peer));
      slot_counter.push(slot.id.counter);
      // The lamport is stored as its distance from the counter: lamport 12 with counter 5 gives 7.
      // Unsigned subtraction wraps where a signed one could overflow, and the cast turns the
      // result into a signed delta.
      slot_lamport.push(static_cast<std::int32_t>(static_cast<std::uint32_t>(slot.id.lamport) - static_cast<std::uint32_t>(slot.id.counter)));
      if (!a) {
        elem_peer.push(peers.index_of(elem.peer));
        elem_lamport.push(elem.lamport);
      }
      if (!b) {
        set_peer.push(peers.index_of(e.value_id.peer));
        set_lamport.push(e.value_id.lamport);
      }
    } else {
      // A hidden slot adds no flag row; its id still goes into the slot table, in list order with
      // the visible ones.
      ++invisible.back();
      slot_peer.push(peers.index_of(slot.id.peer));
      slot_counter.push(slot.id.counter);
      slot_lamport.push(static_cast<std::int32_t>(static_cast<std::uint32_t>(slot.id.lamport) - static_cast<std::uint32_t>(slot.id.counter)));
    }
  }
  peers.write(out);
  SerialWriter w(out);
  // The number of tables that follow, which the decoder checks.
  w.u64(4);
  DeltaRleEncoder inv;
  for (auto n : invisible) inv.push(n);
  BoolRleEncoder pe, se;
  for (bool b : pos_eq) pe.push(b);
  for (bool b : set_eq) se.push(b);
  // Column order within a table and the order of the tables must match what decode_snapshot reads.
  Bytes items[] = {inv.finish(), pe.finish(), se.finish()};
  write_columnar_table(w, items);
  Bytes ids[] = {slot_peer.finish(), slot_counter.finish(), slot_lamport.finish()};
  write_columnar_table(w, ids);
  Bytes elems[] = {elem_peer.finish(), elem_lamport.finish()};
  write_columnar_table(w, elems);
  Bytes sets[] = {set_peer.finish(), set_lamport.finish()};
  write_columnar_table(w, sets);
}

// Rebuilds the list by appending slots in their stored order, reading an id from the side tables
// just where a flag says it could not be derived. Malformed input comes back as an error, and the
// partly built state is dropped with it.
std::expected<MovableListState, VornError> MovableListState::decode_snapshot(ContainerIdx idx, const VornValue& value,
                                                                             ByteView state) {
  StateDecodeCursor cur(state);
  auto peers = decode_peer_table(cur, kDecodeMovableListState);
  if (!peers) return std::unexpected(peers.error());
  auto fields = cur.u64();
  if (!fields) return std::unexpected(ml_error("invalid metadata: ", fields.error().display()));
  if (*fields < 4) return std::unexpected(ml_error("invalid metadata: ", SerialError::custom(kMissingField).display()));
  std::vector<ByteView> tables[4];
  // Columns per table, in the order the encoder writes them: items, slot ids, element ids, value
  // ids.
  const std::size_t widths[4] = {3, 3, 2, 2};
  for (int t = 0; t < 4; ++t) {
    auto cols = read_columnar_table(cur, widths[t]);
    if (!cols) return std::unexpected(ml_error("invalid metadata: ", cols.error().display()));
    tables[t] = std::move(*cols);
  }
  if (value.kind() != VornValue::Kind::List) return std::unexpected(ml_error("value is not a list"));
  const auto& values = value.as_list();

  Rows<DeltaRleDecoder<std::uint64_t>, BoolRleDecoder, BoolRleDecoder> items{
      {DeltaRleDecoder<std::uint64_t>(tables[0][0]), BoolRleDecoder(tables[0][1]), BoolRleDecoder(tables[0][2])}};
  Rows<DeltaRleDecoder<std::uint64_t>, DeltaRleDecoder<std::int32_t>, DeltaRleDecoder<std::int32_t>> slot_ids{
      {DeltaRleDecoder<std::uint64_t>(tables[1][0]), DeltaRleDecoder<std::int32_t>(tables[1][1]),
       DeltaRleDecoder<std::int32_t>(tables[1][2])}};
  Rows<DeltaRleDecoder<std::uint64_t>, DeltaRleDecoder<std::uint32_t>> elem_ids{
      {DeltaRleDecoder<std::uint64_t>(tables[2][0]), DeltaRleDecoder<std::uint32_t>(tables[2][1])}};
  Rows<DeltaRleDecoder<std::uint64_t>, DeltaRleDecoder<std::uint32_t>> set_ids{
      {DeltaRleDecoder<std::uint64_t>(tables[3][0]), DeltaRleDecoder<std::uint32_t>(tables[3][1])}};

  // Visible and hidden slots share one id table, so calls must come in list order. The lamport is
  // rebuilt from counter and distance: 5 and 7 give 12.
  auto read_slot = [&](const char* missing, const char* invalid) -> std::expected<IdFull, VornError> {
    std::tuple<std::uint64_t, std::int32_t, std::int32_t> row{};
    auto ok = slot_ids.next(row);
    if (!ok) return std::unexpected(ml_error(invalid, ok.error()));
    if (!*ok) return std::unexpected(ml_error(missing));
    auto peer = peer_at(*peers, std::get<0>(row), kDecodeMovableListState);
    if (!peer) return std::unexpected(peer.error());
    auto lamport = add_lamport_delta(std::get<1>(row), std::get<2>(row), kDecodeMovableListState);
    if (!lamport) return std::unexpected(lamport.error());
    return IdFull{*peer, *lamport, std::get<1>(row)};
  };
  auto read_idlp = [&](auto& rows, const char* missing, const char* invalid) -> std::expected<IdLp, VornError> {
    std::tuple<std::uint64_t, std::uint32_t> row{};
    auto ok = rows.next(row);
    if (!ok) return std::unexpected(ml_error(invalid, ok.error()));
    if (!*ok) return std::unexpected(ml_error(missing));
    auto peer = peer_at(*peers, std::get<0>(row), kDecodeMovableListState);
    if (!peer) return std::unexpected(peer.error());
    // The compact form of an element id cannot hold u32::MAX.
    if (std::get<1>(row) == UINT32_MAX) return std::unexpected(ml_error("lamport overflow"));
    return IdLp{*peer, std::get<1>(row)};
  };

  MovableListState s(idx);
  // With 10 values and 100 state bytes this is 10 + max(1048576, 800) = 1048586; the byte term
  // takes over once the state is longer than 131072 bytes.
  const std::uint64_t slot_budget =
      values.size() + std::max<std::uint64_t>(kSlotsAlwaysAllowed, kMaxSlotsPerStateByte * state.size());
  std::uint64_t slots = 0;
  std::size_t next_value = 0;
  // The first row stands for no visible slot: its flags are ignored and only its hidden-slot count
  // is used.
  bool sentinel = true;
  for (;;) {
    std::tuple<std::uint64_t, bool, bool> row{};
    auto ok = items.next(row);
    if (!ok) return std::unexpected(ml_error("invalid item: ", ok.error()));
    if (!*ok) {
      if (sentinel) return std::unexpected(ml_error("missing sentinel item"));
      break;
    }
    if (!sentinel) {
      auto slot = read_slot("missing list item id", "invalid list item id: ");
      if (!slot) return std::unexpected(slot.error());
      IdLp elem = slot->idlp();
      if (!std::get<1>(row)) {
        auto e = read_idlp(elem_ids, "missing element id", "invalid element id: ");
        if (!e) return std::unexpected(e.error());
        elem = *e;
      }
      // Defaults to the element id, not the slot id, so it must follow the step that settles
      // `elem`.
      IdLp value_id = elem;
      if (!std::get<2>(row)) {
        auto v = read_idlp(set_ids, "missing last set id", "invalid last set id: ");
        if (!v) return std::unexpected(v.error());
        value_id = *v;
      }
      if (next_value >= values.size()) return std::unexpected(ml_error("missing list value"));
      ++slots;
      // One element on two slots would break every later move.
      if (s.elements_.contains(elem)) return std::unexpected(ml_error("element listed twice"));
      if (s.id_to_list_leaf_.contains(slot->idlp())) return std::unexpected(ml_error("list item listed twice"));
      // kNoIdLp is just a filler here, as push_list_item sets the position from the slot.
      s.push_list_item(*slot, std::pair{elem, MovableListElement{values[next_value++], value_id, kNoIdLp}});
    }
    sentinel = false;
    if (std::get<0>(row) > slot_budget - slots)
      return std::unexpected(ml_error("invalid invisible list item id: ", kMoreSlotsThanBytes));
    slots += std::get<0>(row);
    for (std::uint64_t i = 0; i < std::get<0>(row); ++i) {
      auto slot = read_slot("missing invisible list item id", "invalid invisible list item id: ");
      if (!slot) return std::unexpected(slot.error());
      if (s.id_to_list_leaf_.contains(slot->idlp())) return std::unexpected(ml_error("list item listed twice"));
      s.push_list_item(*slot, std::nullopt);
    }
  }
  // A row left over in one of the three id tables means the flags and counts did not account for
  // it, so the state is refused.
  std::tuple<std::uint64_t, std::uint32_t> pair_row{};
  auto extra_elem = elem_ids.next(pair_row);
  if (!extra_elem) return std::unexpected(ml_error("invalid extra element id: ", extra_elem.error()));
  if (*extra_elem) return std::unexpected(ml_error("unused element id"));
  std::tuple<std::uint64_t, std::int32_t, std::int32_t> slot_row{};
  auto extra_slot = slot_ids.next(slot_row);
  if (!extra_slot) return std::unexpected(ml_error("invalid extra list item id: ", extra_slot.error()));
  if (*extra_slot) return std::unexpected(ml_error("unused list item id"));
  auto extra_set = set_ids.next(pair_row);
  if (!extra_set) return std::unexpected(ml_error("invalid extra last set id: ", extra_set.error()));
  if (*extra_set) return std::unexpected(ml_error("unused last set id"));
  // Together with the check in the loop, this gives each visible slot exactly one value.
  if (next_value != values.size()) return std::unexpected(ml_error("unused list value"));
  return s;
}

}  // namespace vorn
