/*
 * Reads and writes the stored form of one container and decodes it in stages. new_from_bytes
 * parses the header (kind, depth, optional parent) and remembers where the body starts;
 * decode_value then caches the value and finds the state section; decode_state builds the full
 * state from both and replaces the bytes with it. Queries use the decoded state when there is one
 * and otherwise do as little decoding as the kind permits. Encoding works only from a decoded
 * state and writes the same header layout that the parser reads.
 */
#include "engine/state/container_store/container_wrapper.h"

#include <fmt/format.h>

#include "base/varint.h"
#include "engine/columnar/serial.h"
#include "engine/common/fault.h"
#include "engine/encoding/value_codec.h"
#include "engine/state/state_decode.h"
#include "engine/utils/text_position.h"

namespace vorn {

namespace {

VornError container_error() { return VornError::DecodeError{kDecodeContainerState}; }

// The length of the id byte form that starts `b`, or none.
std::optional<std::size_t> id_form_len(kestrane::base::ByteView b) {
  if (b.empty()) return std::nullopt;
  // With the top bit clear the id has a fixed form of 13 bytes; with it set, a varint length
  // follows the first byte.
  if (!(b[0] & 0x80)) return b.size() >= 13 ? std::optional<std::size_t>(13) : std::nullopt;
  std::size_t pos = 1;
  auto len = kestrane::base::read_uvarint(b, pos);
  // Comparing with the bytes left, instead of adding to pos, keeps a huge length from wrapping
  // around. For a length of 4 held in one byte, pos is 2 and the whole form is 6 bytes.
  if (!len || *len > b.size() - pos) return std::nullopt;
  return pos + static_cast<std::size_t>(*len);
}

std::uint8_t kind_code(ContainerType t) { return t.is_unknown() ? t.unknown_code() : t.to_u8(); }

// Codes 0 to 5 are the known kinds; from 6 on the code is kept inside an unknown type, so such a
// container still loads and kind_code has a code to write back.
ContainerType kind_of_code(std::uint8_t code) { return code <= 5 ? ContainerType::from_u8(code) : ContainerType::unknown(code); }

// The value section of a kind and where its state section starts.
std::expected<std::pair<VornValue, std::size_t>, VornError> read_value_section(ContainerType kind,
                                                                             kestrane::base::ByteView b) {
  // These decoders return the unread remainder, so its distance from the start is a difference of
  // sizes: 40 bytes with 12 left puts the state section at 28. The offset is relative to b, not to
  // the whole stored form.
  auto rest_at = [&](kestrane::base::ByteView rest) { return b.size() - rest.size(); };
  switch (kind.kind()) {
    case ContainerType::Kind::Map: {
      SerialReader r(b);
      auto v = decode_value_map(r);
      if (!v) return std::unexpected(VornError::DecodeError{fmt::format("Decode map value failed: {}", v.error().display())});
      return std::pair{std::move(*v), r.position()};
    }
    case ContainerType::Kind::List: {
      auto v = decode_list_value(b);
      if (!v) return std::unexpected(v.error());
      return std::pair{std::move(v->first), rest_at(v->second)};
    }
    case ContainerType::Kind::MovableList: {
      auto v = decode_movable_list_value(b);
      if (!v) return std::unexpected(v.error());
      return std::pair{std::move(v->first), rest_at(v->second)};
    }
    case ContainerType::Kind::Text: {
      auto v = decode_text_value(b);
      if (!v) return std::unexpected(v.error());
      return std::pair{std::move(v->first), rest_at(v->second)};
    }
    case ContainerType::Kind::Counter: {
      auto v = CounterState::decode_value(b);
      if (!v) return std::unexpected(v.error());
      // The value takes up the whole section, which leaves the state section empty.
      return std::pair{std::move(*v), b.size()};
    }
    case ContainerType::Kind::Tree:
    // Neither kind has a separate value section: offset 0 hands all the bytes to the state
    // decoder, and the null is only a filler, not a tree's real value.
    case ContainerType::Kind::Unknown: return std::pair{VornValue::null(), std::size_t{0}};
  }
  fault(kUnreachable);
}

}  // namespace

std::expected<ContainerWrapper, VornError> ContainerWrapper::new_from_bytes(SharedBytes bytes) {
  kestrane::base::ByteView b = bytes.view();
  if (b.empty()) return std::unexpected(container_error());
  ContainerWrapper w;
  w.set_kind(kind_of_code(b[0]));
  std::size_t pos = 1;
  auto depth = kestrane::base::read_uvarint(b, pos);
  // The limit is what depth_ can hold; a larger number would be cut short by the cast.
  if (!depth || *depth > 0xFFFF) return std::unexpected(container_error());
  w.depth_ = static_cast<std::uint16_t>(*depth);
  // At least the parent flag must follow the depth. The body itself is not checked here, so damage
  // in it shows only when the value or state is decoded.
  if (pos >= b.size()) return std::unexpected(container_error());
  std::uint8_t flag = b[pos++];
  if (flag > 1) return std::unexpected(container_error());
  if (flag == 1) {
    auto n = id_form_len(b.subspan(pos));
    if (!n) return std::unexpected(container_error());
    auto id = ContainerID::try_from_bytes(b.subspan(pos, *n));
    if (!id) return std::unexpected(container_error());
    w.parent_ = std::move(*id);
    // With one-byte depth, the body starts at 3 without a parent and at 3 + 13 = 16 with a
    // fixed-form parent id.
    pos += *n;
  }
  // The position is stored as an offset, so it stays valid when the bytes move along with the
  // wrapper; b is not read after this point.
  w.contents_ = Encoded{std::move(bytes), pos, std::nullopt, std::nullopt};
  w.flushed_ = true;
  return w;
}

// Depth and parent are copied from the arena at this moment, so the container's place in the tree
// should be known there first. A container without a parent keeps parent_ unset.
ContainerWrapper ContainerWrapper::from_state(ContainerState state, EngineArena& arena) {
  ContainerWrapper w;
  ContainerIdx idx = state_idx(state);
  w.set_kind(idx.kind());
  w.depth_ = arena.get_depth(idx);
  if (auto p = arena.get_parent(idx)) w.parent_ = arena.idx_to_id(*p);
  w.contents_ = std::move(state);
  w.flushed_ = false;
  return w;
}

bool ContainerWrapper::is_empty_for_import() const {
  if (const auto* s = std::get_if<ContainerState>(&contents_)) return is_state_empty(*s);
  // The size includes the header. A fixed-form parent id alone makes the form at least 16 bytes,
  // so such a child counts as non-empty until it is decoded.
  return std::get<Encoded>(contents_).bytes.size() <= 10;
}

// Goes back to false once the state is decoded, since the cached value leaves with the bytes;
// callers deciding whether to keep a wrapper ask is_decoded as well.
bool ContainerWrapper::has_cached_value() const {
  const auto* e = std::get_if<Encoded>(&contents_);
  return e && e->value.has_value();
}

std::expected<void, VornError> ContainerWrapper::decode_value() {
  auto* e = std::get_if<Encoded>(&contents_);
  // Nothing to do when already decoded or cached, so repeated calls are cheap.
  if (!e || e->value) return {};
  auto section = e->bytes.view().subspan(e->value_offset);
  auto v = read_value_section(kind_, section);
  if (!v) return std::unexpected(v.error());
  e->value = std::move(v->first);
  // Turns the section-relative offset into one from the start of the bytes: a body at 3 with a
  // 28-byte value puts the state at 31. It is set together with the value, and decode_state relies
  // on having both.
  e->state_offset = e->value_offset + v->second;
  return {};
}

// The index must be this container's own, as the new state is built with it. On failure the
// wrapper stays encoded, perhaps with its value now cached.
std::expected<void, VornError> ContainerWrapper::decode_state(ContainerIdx idx,
                                                              const std::shared_ptr<const StyleConfigMap>& config) {
  if (is_decoded()) return {};
  auto ok = decode_value();
  if (!ok) return ok;
  auto& e = std::get<Encoded>(contents_);
  auto s = vorn::decode_snapshot(idx, *e.value, e.bytes.view().subspan(*e.state_offset), config);
  if (!s) return std::unexpected(s.error());
  // The state must be complete before this assignment, which destroys the Encoded that e refers
  // to, along with its bytes and cached value.
  contents_ = std::move(*s);
  return {};
}

[[gnu::hot]] ContainerState& ContainerWrapper::state() {
  auto* s = std::get_if<ContainerState>(&contents_);
  if (!s) fault("ContainerWrapper state should be decoded");
  return *s;
}

const ContainerState& ContainerWrapper::state() const {
  const auto* s = std::get_if<ContainerState>(&contents_);
  if (!s) fault("ContainerWrapper state should be decoded");
  return *s;
}

std::expected<VornValue, VornError> ContainerWrapper::get_value() {
  // The vorn:: prefix is required: inside the class a plain get_value names the member and hides
  // the free function.
  if (const auto* s = std::get_if<ContainerState>(&contents_)) return vorn::get_value(*s);
  if (kind_.kind() == ContainerType::Kind::Tree) return peek_value();  // a tree's value comes from its state
  // Caches the value, so later calls on the same wrapper copy it instead of parsing again. Trees
  // left above and are not cached.
  auto ok = decode_value();
  if (!ok) return std::unexpected(ok.error());
  return *std::get<Encoded>(contents_).value;
}

// Gives the value without storing anything, so the work is repeated on each call unless a value is
// already cached.
std::expected<VornValue, VornError> ContainerWrapper::peek_value() const {
  if (const auto* s = std::get_if<ContainerState>(&contents_)) return vorn::get_value(*s);
  const Encoded& e = std::get<Encoded>(contents_);
  if (e.value) return *e.value;
  auto section = e.bytes.view().subspan(e.value_offset);
  if (kind_.kind() == ContainerType::Kind::Tree) {
    // A tree's value has to be computed from its state, so a temporary state is built and thrown
    // away. Index 0 is just a filler that carries the kind.
    auto st = TreeState::decode_snapshot(ContainerIdx::from_index_and_type(0, kind_), VornValue::null(), section);
    if (!st) return std::unexpected(st.error());
    return st->get_value();
  }
  auto v = read_value_section(kind_, section);
  if (!v) return std::unexpected(v.error());
  return std::move(v->first);
}

std::expected<std::optional<VornValue>, VornError> ContainerWrapper::get_map_entry(std::string_view key) {
  if (kind_.kind() != ContainerType::Kind::Map) return std::optional<VornValue>{};
  // A decoded map answers one key without building its whole value.
  if (const auto* m = std::get_if<MapState>(std::get_if<ContainerState>(&contents_))) return m->get(key);
  // Still encoded, so the whole map value is decoded and cached; asking for another key then costs
  // only a find. A missing key gives none, not an error.
  auto v = get_value();
  if (!v) return std::unexpected(v.error());
  const auto& entries = v->as_map().entries;
  auto it = entries.find(std::string(key));
  if (it == entries.end()) return std::optional<VornValue>{};
  return std::optional<VornValue>(it->second);
}

std::optional<std::uint64_t> ContainerWrapper::text_len(PosType unit) {
  if (kind_.kind() != ContainerType::Kind::Text) return std::nullopt;
  if (auto* s = std::get_if<ContainerState>(&contents_)) return std::get<RichtextContainerState>(*s).len(unit);
  auto v = get_value();
  // None thus means either that this is not a text or that its value could not be decoded.
  if (!v) return std::nullopt;
  const std::string& text = v->as_string();
  // For an "a" followed by U+1F600 the answers are 5 bytes, 3 UTF-16 units and 2 code points.
  // Units without a case of their own are counted as code points.
  switch (unit) {
    case PosType::Bytes: return text.size();
    case PosType::Utf16: return utf16_len_of(text);
    default: return unicode_len_of(text);
  }
}

std::uint64_t ContainerWrapper::list_len() {
  ContainerType::Kind k = kind_.kind();
  if (k != ContainerType::Kind::List && k != ContainerType::Kind::MovableList) return 0;
  if (auto* s = std::get_if<ContainerState>(&contents_)) {
    if (auto* l = std::get_if<ListState>(s)) return l->len();
    // Builds the movable list's whole value just to count it, so this costs more than the plain
    // list's len.
    return std::get<MovableListState>(*s).get_value().as_list().size();
  }
  auto v = get_value();
  // A value that fails to decode also counts as 0, so 0 does not prove that the list is empty.
  return v ? v->as_list().size() : 0;
}

kestrane::base::Bytes ContainerWrapper::encode() const {
  kestrane::base::Bytes out;
  // The field order has to match new_from_bytes: kind, depth, parent flag, parent id.
  out.push_back(kind_code(kind_));
  kestrane::base::write_uvarint(out, depth_);
  if (parent_) {
    out.push_back(1);
    kestrane::base::Bytes p = parent_->to_bytes();
    out.insert(out.end(), p.begin(), p.end());
  } else {
    out.push_back(0);
  }
  // state() faults on a wrapper that still holds bytes, so decode before encoding. The snapshot is
  // appended right after the header, where the parser will place value_offset.
  vorn::encode_snapshot(state(), out);
  return out;
}

}  // namespace vorn
