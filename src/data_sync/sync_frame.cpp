/*
 * Turns sync bodies into JSON frames and back. Writing puts the version and the kind first, then
 * the members of that kind. Reading takes two calls on the same text: read_sync_envelope walks the
 * whole frame for its syntax and version, and read_sync_body then finds the kind, reads that
 * kind's members into slots and assembles the body from them. The envelope call has to come first
 * and succeed, because the body reader does not check what follows the closing brace.
 */
#include "data_sync/sync_frame.h"

#include <array>
#include <limits>

#include "base/json_error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::data_sync {
namespace {

namespace json = base::json;

// A kind's position here is its number everywhere: the index of the SyncBody alternative when
// writing, and the kind tested in read_member and assemble when reading, so "delta" is 1 in each.
// Reordering this list means changing the variant and both functions with it.
constexpr std::array<std::string_view, 7> kSyncKinds = {"vv", "delta", "snap", "need_snap", "need_blob", "blob_gone",
                                                        "chunk"};

void write_string_map(json::Writer& w, std::string_view name, const std::map<std::string, std::string>& m) {
  w.key(name);
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

void write_body_members(json::Writer& w, const SyncBody& body) {
  w.key("k");
  w.string(kSyncKinds[body.index()]);
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, VersionsBody>) {
          w.key("reply");
          w.boolean(b.reply);
          w.key("partial");
          w.boolean(b.partial);
          write_string_map(w, "docs", b.docs);
          // An empty gone and an unset want are left out, and assemble fills in the same defaults.
          // A want list that is set but empty is still written, as [], and reads back as an empty
          // list rather than as none.
          if (!b.gone.empty()) write_string_map(w, "gone", b.gone);
          if (b.want) {
            w.key("want");
            w.begin_array();
            for (const auto& p : *b.want) w.string(p);
            w.end_array();
          }
        } else if constexpr (std::is_same_v<B, DeltaBody> || std::is_same_v<B, SnapshotBody>) {
          w.key("doc");
          w.string(b.doc);
          w.key("blob");
          w.string(b.blob);
        } else if constexpr (std::is_same_v<B, NeedSnapshotBody>) {
          w.key("doc");
          w.string(b.doc);
        } else if constexpr (std::is_same_v<B, NeedBlobBody>) {
          w.key("hash");
          w.string(b.hash);
          if (b.to) {
            w.key("to");
            w.string(*b.to);
          }
        } else if constexpr (std::is_same_v<B, BlobGoneBody>) {
          w.key("hash");
          w.string(b.hash);
        } else {
          // This branch takes whatever alternative is not named above, which is the chunk; a new
          // body type needs its own branch before it.
          w.key("hash");
          w.string(b.hash);
          w.key("i");
          w.unsigned_int(b.i);
          w.key("n");
          w.unsigned_int(b.n);
          w.key("blob");
          w.string(b.blob);
        }
      },
      body);
}

// One member as its last occurrence read: nothing yet, a value, or the
// refusal of that occurrence.
template <class T>
using Slot = std::optional<std::expected<T, std::string>>;

// Reads a value of the expected kind, or records the refusal and skips it;
// only syntax errors (which the envelope pass has ruled out) fail the call.
template <class T, class F>
json::Result<void> read_slot(json::Reader& r, Slot<T>& slot, json::ValueKind want, std::string_view expected,
                             F&& read) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  // A wrong type does not fail the call: the refusal waits in the slot and the value is skipped,
  // which leaves the reader at the next member. Whether the refusal matters is settled later, when
  // assemble takes the slot.
  if (*kind != want) {
    slot = std::unexpected(r.invalid_type(expected).display());
    return r.skip();
  }
  auto value = read();
  if (!value) return std::unexpected(value.error());
  // Assigning over the slot makes the last of repeated members count: "reply": 5 followed by
  // "reply": true reads as true.
  slot = std::move(*value);
  return {};
}

json::Result<void> read_bool_slot(json::Reader& r, Slot<bool>& slot) {
  return read_slot(r, slot, json::ValueKind::Bool, "a boolean", [&] { return r.read_bool(); });
}

json::Result<void> read_string_slot(json::Reader& r, Slot<std::string>& slot) {
  return read_slot(r, slot, json::ValueKind::String, "a string", [&] { return r.read_string(); });
}

json::Result<void> read_u32_slot(json::Reader& r, Slot<std::uint32_t>& slot) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::ValueKind::Signed || *kind == json::ValueKind::Float) {
    slot = std::unexpected(json::Error::invalid_value("a number", "u32").display());
    return r.skip();
  }
  if (*kind != json::ValueKind::Unsigned) {
    slot = std::unexpected(r.invalid_type("u32").display());
    return r.skip();
  }
  // The number is read at 64 bits first, so that one too large for 32 becomes a refusal of this
  // member: 4294967295 is stored, 4294967296 is refused.
  auto n = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u32");
  if (!n) return std::unexpected(n.error());
  if (*n > std::numeric_limits<std::uint32_t>::max()) {
    slot = std::unexpected(json::Error::invalid_value(std::to_string(*n), "u32").display());
  } else {
    slot = static_cast<std::uint32_t>(*n);
  }
  return {};
}

json::Result<void> read_map_slot(json::Reader& r, Slot<std::map<std::string, std::string>>& slot) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::ValueKind::Object) {
    slot = std::unexpected(r.invalid_type("a map of strings").display());
    return r.skip();
  }
  if (auto b = r.begin_object("a map of strings"); !b) return b;
  std::map<std::string, std::string> out;
  std::optional<std::string> refused;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::string name(**key);
    auto vk = r.peek();
    if (!vk) return std::unexpected(vk.error());
    // Entries after the first refusal are still consumed, so that the reader ends up past the
    // whole object. Only the first refusal is kept: {"a": 1, "b": null} reports the number under
    // "a".
    if (refused || *vk != json::ValueKind::String) {
      if (!refused) refused = r.invalid_type("a string").display();
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    auto v = r.read_string();
    if (!v) return std::unexpected(v.error());
    // A repeated key keeps its last string, {"a": "x", "a": "y"} giving "y". That does not rescue
    // a bad value: {"a": 1, "a": "y"} still refuses the whole map.
    out[std::move(name)] = std::move(*v);
  }
  if (refused) {
    slot = std::unexpected(*refused);
  } else {
    slot = std::move(out);
  }
  return {};
}

json::Result<void> read_optional_string_slot(json::Reader& r, Slot<std::optional<std::string>>& slot) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::ValueKind::Null) {
    // Null fills the slot with an empty optional, so the member counts as seen but without a
    // value. The slot's outer optional tells whether the member occurred, the inner one whether it
    // held anything; assemble gives the same result for null and for absence.
    slot = std::optional<std::string>{};
    return r.skip();
  }
  if (*kind != json::ValueKind::String) {
    slot = std::unexpected(r.invalid_type("a string").display());
    return r.skip();
  }
  auto v = r.read_string();
  if (!v) return std::unexpected(v.error());
  slot = std::optional<std::string>(std::move(*v));
  return {};
}

json::Result<void> read_want_slot(json::Reader& r, Slot<std::optional<std::vector<std::string>>>& slot) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::ValueKind::Null) {
    slot = std::optional<std::vector<std::string>>{};
    return r.skip();
  }
  if (*kind != json::ValueKind::Array) {
    slot = std::unexpected(r.invalid_type("a sequence of strings").display());
    return r.skip();
  }
  if (auto b = r.begin_array("a sequence of strings"); !b) return b;
  std::vector<std::string> out;
  std::optional<std::string> refused;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto vk = r.peek();
    if (!vk) return std::unexpected(vk.error());
    // One element of another type refuses the whole list, and the rest is only skipped: ["a", 1,
    // "b"] yields no list at all.
    if (refused || *vk != json::ValueKind::String) {
      if (!refused) refused = r.invalid_type("a string").display();
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    auto v = r.read_string();
    if (!v) return std::unexpected(v.error());
    // Unlike the entries of a map, list elements keep their order and their repeats.
    out.push_back(std::move(*v));
  }
  if (refused) {
    slot = std::unexpected(*refused);
  } else {
    slot = std::optional<std::vector<std::string>>(std::move(out));
  }
  return {};
}

// The members of every kind, as slots; the pass fills those of one kind.
struct BodySlots {
  // A slot still empty after the pass means the member did not occur; whether that is acceptable
  // is decided in assemble, not while reading.
  Slot<bool> reply, partial;
  Slot<std::map<std::string, std::string>> docs, gone;
  Slot<std::optional<std::vector<std::string>>> want;
  Slot<std::string> doc, blob, hash;
  Slot<std::optional<std::string>> to;
  Slot<std::uint32_t> i, n;
};

// A member of `kind` by name, read into its slot; other names are skipped.
json::Result<void> read_member(json::Reader& r, std::size_t kind, std::string_view name, BodySlots& s) {
  // The numbers are positions in kSyncKinds. A member that belongs to another kind reaches the
  // final skip, so a "want" in a delta frame is ignored whatever its type.
  const bool vv = kind == 0, doc_blob = kind == 1 || kind == 2, need_snap = kind == 3, need_blob = kind == 4,
             gone = kind == 5, chunk = kind == 6;
  if (vv && name == "reply") return read_bool_slot(r, s.reply);
  if (vv && name == "partial") return read_bool_slot(r, s.partial);
  if (vv && name == "docs") return read_map_slot(r, s.docs);
  if (vv && name == "gone") return read_map_slot(r, s.gone);
  if (vv && name == "want") return read_want_slot(r, s.want);
  if ((doc_blob || need_snap) && name == "doc") return read_string_slot(r, s.doc);
  if ((doc_blob || chunk) && name == "blob") return read_string_slot(r, s.blob);
  if ((need_blob || gone || chunk) && name == "hash") return read_string_slot(r, s.hash);
  if (need_blob && name == "to") return read_optional_string_slot(r, s.to);
  if (chunk && name == "i") return read_u32_slot(r, s.i);
  if (chunk && name == "n") return read_u32_slot(r, s.n);
  return r.skip();
}

// A required member: its value, or the refusal naming it.
template <class T>
std::expected<T, std::string> required(Slot<T>& slot, std::string_view name) {
  // A member that never occurred and one that was refused give different messages. A good value is
  // moved out, so each slot can be taken only once.
  if (!slot) return std::unexpected(json::Error::missing_field(name).display());
  if (!*slot) return std::unexpected(slot->error());
  return std::move(**slot);
}

template <class T>
std::expected<T, std::string> optional_or(Slot<T>& slot, T fallback) {
  // The fallback stands in for an absent member only. One of the wrong type still refuses the
  // frame: "partial": "yes" is an error, not false.
  if (!slot) return fallback;
  if (!*slot) return std::unexpected(slot->error());
  return std::move(**slot);
}

#define KESTRANE_SYNC_TAKE(var, expr)              \
  auto var = (expr);                               \
  if (!var) return std::unexpected(var.error())

// Members are checked in the order of the lines here, not in the order they stood in the frame,
// and the first refusal returns. A versions frame with a bad "reply" and no "docs" therefore
// reports "reply".
std::expected<SyncBody, std::string> assemble(std::size_t kind, BodySlots& s) {
  switch (kind) {
    case 0: {
      KESTRANE_SYNC_TAKE(reply, optional_or(s.reply, false));
      KESTRANE_SYNC_TAKE(partial, optional_or(s.partial, false));
      KESTRANE_SYNC_TAKE(docs, required(s.docs, "docs"));
      KESTRANE_SYNC_TAKE(gone, optional_or(s.gone, {}));
      // The slot's value type is itself an optional, so {} means no list was given, not an empty
      // list.
      KESTRANE_SYNC_TAKE(want, optional_or(s.want, {}));
      return VersionsBody{*reply, *partial, std::move(*docs), std::move(*gone), std::move(*want)};
    }
    case 1:
    case 2: {
      KESTRANE_SYNC_TAKE(doc, required(s.doc, "doc"));
      KESTRANE_SYNC_TAKE(blob, required(s.blob, "blob"));
      if (kind == 1) return DeltaBody{std::move(*doc), std::move(*blob)};
      return SnapshotBody{std::move(*doc), std::move(*blob)};
    }
    case 3: {
      KESTRANE_SYNC_TAKE(doc, required(s.doc, "doc"));
      return NeedSnapshotBody{std::move(*doc)};
    }
    case 4: {
      KESTRANE_SYNC_TAKE(hash, required(s.hash, "hash"));
      KESTRANE_SYNC_TAKE(to, optional_or(s.to, {}));
      return NeedBlobBody{std::move(*hash), std::move(*to)};
    }
    case 5: {
      KESTRANE_SYNC_TAKE(hash, required(s.hash, "hash"));
      return BlobGoneBody{std::move(*hash)};
    }
    default: {
      KESTRANE_SYNC_TAKE(hash, required(s.hash, "hash"));
      KESTRANE_SYNC_TAKE(i, required(s.i, "i"));
      KESTRANE_SYNC_TAKE(n, required(s.n, "n"));
      KESTRANE_SYNC_TAKE(blob, required(s.blob, "blob"));
      return ChunkBody{std::move(*hash), *i, *n, std::move(*blob)};
    }
  }
}

#undef KESTRANE_SYNC_TAKE

}  // namespace

std::string write_sync_frame(const SyncBody& body) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("v");
  w.unsigned_int(1);
  write_body_members(w, body);
  w.end_object();
  return out;
}

std::string sync_content(const SyncBody& body) {
  // The marker stands in front of the JSON and is no part of it; write_sync_frame alone gives the
  // bare frame.
  std::string out(protocol::kDataMarker);
  out += write_sync_frame(body);
  return out;
}

std::expected<SyncEnvelope, std::string> read_sync_envelope(std::string_view frame) {
  json::Reader r(frame);
  SyncEnvelope env;
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error().display());
  if (*kind != json::ValueKind::Object) {
    // Well-formed JSON that is not an object is no error here: it is walked to its end and
    // returned with object not set, which lets the caller tell it from broken text.
    if (auto s = r.skip(); !s) return std::unexpected(s.error().display());
  } else {
    env.object = true;
    if (auto b = r.begin_object("a sync frame"); !b) return std::unexpected(b.error().display());
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error().display());
      if (!*key) break;
      if (**key != "v") {
        // Skipping still parses the value, so a syntax error inside a member that is not wanted
        // here fails the envelope as well.
        if (auto s = r.skip(); !s) return std::unexpected(s.error().display());
        continue;
      }
      auto vk = r.peek();
      if (!vk) return std::unexpected(vk.error().display());
      if (*vk == json::ValueKind::Unsigned) {
        auto n = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
        if (!n) return std::unexpected(n.error().display());
        env.version = *n;
      } else {
        // The last "v" counts even when it is unusable: {"v": 1, "v": "x"} ends with no version.
        // Which versions are acceptable is left to the caller.
        env.version.reset();
        if (auto s = r.skip(); !s) return std::unexpected(s.error().display());
      }
    }
  }
  if (auto f = r.finish(); !f) return std::unexpected(f.error().display());
  return env;
}

std::expected<SyncBody, std::string> read_sync_body(std::string_view frame) {
  // First the kind, wherever it stands; then that kind's members.
  Slot<std::string> k;
  {
    json::Reader r(frame);
    if (auto b = r.begin_object("a sync frame"); !b) return std::unexpected(b.error().display());
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error().display());
      if (!*key) break;
      if (**key == "k") {
        if (auto read = read_string_slot(r, k); !read) return std::unexpected(read.error().display());
      } else if (auto s = r.skip(); !s) {
        return std::unexpected(s.error().display());
      }
    }
  }
  // A frame without "k", or whose last "k" is not a string, is refused here before any other
  // member is looked at.
  auto tag = required(k, "k");
  if (!tag) return std::unexpected(tag.error());
  std::size_t kind = kSyncKinds.size();
  for (std::size_t i = 0; i < kSyncKinds.size(); ++i)
    if (kSyncKinds[i] == *tag) kind = i;
  // The list's size is no valid position, so it serves as the mark for a kind that matched
  // nothing.
  if (kind == kSyncKinds.size()) return std::unexpected(json::Error::unknown_variant(*tag, kSyncKinds).display());

  BodySlots slots;
  // A second reader starts over from the beginning because the first one skipped everything but
  // "k": in {"doc": "a", "k": "need_snap"} the doc comes before the kind that gives it meaning,
  // and is read only now.
  json::Reader r(frame);
  if (auto b = r.begin_object("a sync frame"); !b) return std::unexpected(b.error().display());
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error().display());
    if (!*key) break;
    const std::string name(**key);
    if (auto read = read_member(r, kind, name, slots); !read) return std::unexpected(read.error().display());
  }
  return assemble(kind, slots);
}

}  // namespace kestrane::data_sync
