// Container state snapshots on arbitrary bytes, as the container store hands
// them over: the kind's value reader, then its state decoder. Either an
// error value, or a state whose encoding reads back and writes the same.

#include <cstddef>
#include <cstdint>

#include "engine/columnar/serial.h"
#include "engine/container/richtext/richtext_container_state.h"
#include "engine/encoding/value_codec.h"
#include "engine/state/counter_state.h"
#include "engine/state/list_state.h"
#include "engine/state/map_state.h"
#include "engine/state/movable_list_state.h"
#include "engine/state/state_decode.h"
#include "engine/state/tree_state.h"

namespace {

using kestrane::base::Bytes;
using kestrane::base::ByteView;

// Runs one container kind through decode, encode, decode, encode. The input itself is not compared
// with the first encoding, since accepted bytes may be written differently; the two encodings must
// match each other. A refusal of the input ends the run quietly, while a refusal of bytes the
// state wrote itself is a trap.
template <class State, class Read, class Decode>
void check(ByteView in, Read&& read, Decode&& decode) {
  auto v = read(in);
  if (!v) return;
  auto s = decode(v->first, v->second);
  if (!s) return;
  Bytes once;
  s->encode_snapshot(once);
  // The second read views into once, so that buffer has to stay alive and unchanged until the
  // final comparison.
  auto v2 = read(ByteView(once));
  if (!v2) __builtin_trap();
  auto s2 = decode(v2->first, v2->second);
  if (!s2) __builtin_trap();
  Bytes twice;
  s2->encode_snapshot(twice);
  if (once != twice) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  // Byte 0 is the selector, so an empty input has nothing to choose with; an input of one byte
  // goes on with an empty view.
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto idx = ContainerIdx::from_index_and_type(1, ContainerType::map());
      auto read = [](ByteView b) -> std::optional<std::pair<VornValue, ByteView>> {
        SerialReader r(b);
        auto v = decode_value_map(r);
        if (!v) return std::nullopt;
        // The reader stops where the map value ends, and what it left over becomes the state part
        // handed to the decoder.
        return std::pair{*v, r.rest()};
      };
      check<MapState>(in, read, [&](const VornValue& v, ByteView s) { return MapState::decode_snapshot(idx, v, s); });
      break;
    }
    case 1: {
      auto idx = ContainerIdx::from_index_and_type(2, ContainerType::list());
      auto read = [](ByteView b) -> std::optional<std::pair<VornValue, ByteView>> {
        auto v = decode_list_value(b);
        if (!v) return std::nullopt;
        return *v;
      };
      check<ListState>(in, read, [&](const VornValue& v, ByteView s) { return ListState::decode_snapshot(idx, v, s); });
      break;
    }
    case 2: {
      auto idx = ContainerIdx::from_index_and_type(4, ContainerType::tree());
      // The tree has no value part in its snapshot here: a null value stands in and the decoder
      // gets the whole input.
      auto read = [](ByteView b) -> std::optional<std::pair<VornValue, ByteView>> { return std::pair{VornValue::null(), b}; };
      check<TreeState>(in, read, [&](const VornValue& v, ByteView s) {
        auto t = TreeState::decode_snapshot(idx, v, s);
        // Building the value walks the decoded tree before it is encoded. Because this sits in the
        // decode callback, it also runs on the state read back from the first encoding.
        if (t) (void)t->get_value();
        return t;
      });
      break;
    }
    case 3: {
      auto idx = ContainerIdx::from_index_and_type(5, ContainerType::movable_list());
      auto read = [](ByteView b) -> std::optional<std::pair<VornValue, ByteView>> {
        auto v = decode_movable_list_value(b);
        if (!v) return std::nullopt;
        return *v;
      };
      check<MovableListState>(in, read,
                              [&](const VornValue& v, ByteView s) { return MovableListState::decode_snapshot(idx, v, s); });
      break;
    }
    case 5: {
      auto idx = ContainerIdx::from_index_and_type(6, ContainerType::text());
      // The style configuration is shared by both decodes, so the reread state is judged by the
      // same styles as the first.
      auto config = std::make_shared<const StyleConfigMap>(default_style_config());
      auto read = [](ByteView b) -> std::optional<std::pair<VornValue, ByteView>> {
        auto v = decode_text_value(b);
        if (!v) return std::nullopt;
        return *v;
      };
      check<RichtextContainerState>(in, read, [&](const VornValue& v, ByteView s) {
        auto t = RichtextContainerState::decode_snapshot(idx, v, s, config);
        if (t) {
          // The loaded form writes what the unloaded form wrote.
          Bytes before, after;
          // The order matters: the first encoding has to be taken before materialize, or both
          // would come from the loaded form. The state returned to check is already materialized,
          // so check's own encodings come from that form.
          t->encode_snapshot(before);
          t->materialize();
          t->encode_snapshot(after);
          if (before != after) __builtin_trap();
        }
        return t;
      });
      break;
    }
    // Reached when the remainder is 4, for example byte 10, as 10 % 6 is 4.
    default: {
      auto idx = ContainerIdx::from_index_and_type(3, ContainerType::counter());
      // The minimum keeps both subspans in range: 5 input bytes give a 5-byte value and an empty
      // state, 20 bytes give 8 and 12.
      auto v = CounterState::decode_value(in.subspan(0, std::min<std::size_t>(in.size(), 8)));
      if (v) (void)CounterState::decode_snapshot(idx, *v, in.subspan(std::min<std::size_t>(in.size(), 8)));
      // The peer table reader starts again at the first byte, independent of how the counter split
      // the input.
      SerialReader r(in);
      (void)decode_peer_table(r, kDecodeTreeState);
      break;
    }
  }
  return 0;
}
