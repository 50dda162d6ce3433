/*
 * Builds and reads the names of map children whose id follows from the parent map and the key, and
 * the marker values that stand for them in the parent's entry. mergeable_child_id writes a path
 * from the parent's identity and the escaped key, and parse_mergeable_name takes off the last key
 * to get the parent back. Both lean on the same escaping, in which a bare ">" is a separator and
 * nothing else. A marker carries check bytes computed over parent, key and kind, so
 * resolve_mergeable_marker turns a value into a child container only in the place it was made for.
 */
#include "engine/common/mergeable.h"

#include <fmt/format.h>

#include "base/varint.h"
#include "engine/common/crc32.h"
#include "engine/common/fault.h"

namespace vorn {

namespace {

// Names the marker kind and its version; the same in every replica and build.
constexpr std::string_view kMarkerLabel = "vorn-mergeable-marker-v1";
// The label goes into the checksum without a length in front, so its size is fixed here; another
// label would change the check bytes of every marker.
static_assert(kMarkerLabel.size() == 24);
constexpr std::array<std::uint8_t, 4> kMarkerHead = {0x00, 0x56, 0x4D, 0x01};

int base36_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

// Base-36 digits only, no leading zero unless the text is "0", within 64 bits.
std::optional<std::uint64_t> parse_base36_u64(std::string_view text) {
  // Refusing leading zeros leaves each number a single spelling, so two different names cannot
  // mean the same peer or counter.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    int d = base36_digit(c);
    if (d < 0) return std::nullopt;
    // Tests before multiplying whether v * 36 + d would pass 64 bits, because the unsigned product
    // would wrap silently.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / 36) return std::nullopt;
    v = v * 36 + static_cast<std::uint64_t>(d);
  }
  return v;
}

// The position of the first unescaped ">", skipping the byte after each
// backslash.
std::optional<std::size_t> first_separator(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      ++i;
    } else if (path[i] == '>') {
      return i;
    }
  }
  return std::nullopt;
}

// Accepts "@peer:counter" or "$name", the part before the first bare ">". In a name only the
// escapes for ">" and the backslash pass: "\s" and "\0" stand for "/" and NUL, which a plain
// root's name may not contain here. A name that itself starts with the mergeable prefix is refused
// too.
bool valid_parent_segment(std::string_view seg) {
  if (seg.empty()) return false;
  if (seg[0] == '@') {
    std::string_view rest = seg.substr(1);
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    return parse_base36_u64(rest.substr(0, colon)) && parse_base36_counter(rest.substr(colon + 1));
  }
  if (seg[0] == '$') {
    std::string_view name = seg.substr(1);
    if (name.empty() || name.starts_with(kMergeablePrefix)) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c == '\0' || c == '/') return false;
      if (c == '\\') {
        if (i + 1 >= name.size() || (name[i + 1] != '>' && name[i + 1] != '\\')) return false;
        ++i;
      }
    }
    return true;
  }
  return false;
}

// Checks all keys in one pass. A bare ">" passes as the separator between two keys, and empty keys
// are valid, so "@1:0>" names the child under the empty key.
bool valid_keys(std::string_view keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    char c = keys[i];
    if (c == '\0' || c == '/') return false;
    if (c == '\\') {
      if (i + 1 >= keys.size()) return false;
      char e = keys[i + 1];
      if (e != '>' && e != '\\' && e != 's' && e != '0') return false;
      ++i;
    }
  }
  return true;
}

// The path after the prefix, when the id is a root id whose name has one.
std::optional<std::string_view> mergeable_path(const ContainerID& id) {
  if (!id.is_root()) return std::nullopt;
  std::string_view name = id.name().as_str();
  if (!name.starts_with(kMergeablePrefix)) return std::nullopt;
  return name.substr(kMergeablePrefix.size());
}

}  // namespace

void write_base36(std::string& out, std::uint64_t value) {
  if (value == 0) {
    out.push_back('0');
    return;
  }
  // The largest 64-bit value takes 13 base-36 digits, so 16 places are enough. Digits come out
  // lowest first and are then copied in reverse: 71 gives "z", then "1", and is written "1z".
  char buf[16];
  int n = 0;
  while (value > 0) {
    buf[n++] = "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36];
    value /= 36;
  }
  while (n > 0) out.push_back(buf[--n]);
}

std::optional<std::int32_t> parse_base36_counter(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text[0] == '-') {
    auto mag = parse_base36_u64(text.substr(1));
    // "-0" is refused, as zero is spelled "0". The magnitude may reach 2147483648, one more than a
    // positive counter may, because the lowest 32-bit value has no positive twin; the negation is
    // therefore done in 64 bits.
    if (!mag || *mag == 0 || *mag > 2147483648ULL) return std::nullopt;
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(*mag));
  }
  auto v = parse_base36_u64(text);
  if (!v || *v >= 2147483648ULL) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// Makes a text fit in one segment: "a/b>c" becomes "a\sb\>c". "/" and NUL get letter codes because
// neither may appear raw in a path, not even after a backslash.
std::string escape_mergeable_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '>': out.append("\\>"); break;
      case '/': out.append("\\s"); break;
      case '\0': out.append("\\0"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Undoes escape_mergeable_segment and gives nothing for a raw "/" or NUL, an unknown escape or a
// backslash at the end. A bare ">" is let through, so callers must cut the path at its separators
// first.
std::optional<std::string> unescape_mergeable_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '\0' || c == '/') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= segment.size()) return std::nullopt;
    switch (segment[i]) {
      case '\\': out.push_back('\\'); break;
      case '>': out.push_back('>'); break;
      case 's': out.push_back('/'); break;
      case '0': out.push_back('\0'); break;
      default: return std::nullopt;
    }
  }
  return out;
}

bool is_valid_mergeable_path(std::string_view path) {
  auto sep = first_separator(path);
  if (!sep || *sep == 0) return false;
  return valid_parent_segment(path.substr(0, *sep)) && valid_keys(path.substr(*sep + 1));
}

// Finds the split between the last key and its parent's path. In "@1:0>a>b\>c" it returns 6, the
// ">" before "b", as the later one is escaped.
std::optional<std::size_t> last_mergeable_separator(std::string_view path) {
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      ++i;
    } else if (path[i] == '>') {
      last = i;
    }
  }
  return last;
}

ContainerID mergeable_child_id(const ContainerID& parent, std::string_view key, ContainerType kind) {
  if (!(parent.container_type() == ContainerType::map())) {
    fault(fmt::format("assertion `left == right` failed: mergeable child parent must be a map\n  left: {}\n right: Map",
                      parent.container_type()));
  }
  std::string name(kMergeablePrefix);
  auto path = mergeable_path(parent);
  // A parent that is itself mergeable has its path extended as it stands; escaping it again would
  // turn its separators into plain text. For a normal map with peer 36 and counter -1, the key
  // "a/b" gives "@10:-1>a\sb" after the prefix.
  if (path && is_valid_mergeable_path(*path)) {
    name.append(*path);
  } else if (parent.is_normal()) {
    name.push_back('@');
    write_base36(name, parent.peer());
    name.push_back(':');
    // Widened to 64 bits so that the lowest 32-bit counter can be negated.
    std::int64_t c = parent.counter();
    if (c < 0) name.push_back('-');
    write_base36(name, static_cast<std::uint64_t>(c < 0 ? -c : c));
  } else {
    name.push_back('$');
    name.append(escape_mergeable_segment(parent.name().as_str()));
  }
  name.push_back('>');
  name.append(escape_mergeable_segment(key));
  return ContainerID::root_unchecked(InternalString(name), kind);
}

bool is_mergeable_name(const ContainerID& id) {
  auto path = mergeable_path(id);
  return path && is_valid_mergeable_path(*path);
}

std::optional<MergeableName> parse_mergeable_name(const ContainerID& id) {
  auto path = mergeable_path(id);
  if (!path || !is_valid_mergeable_path(*path)) return std::nullopt;
  // A valid path has at least one bare ">", so the result is present.
  std::size_t sep = *last_mergeable_separator(*path);
  auto key = unescape_mergeable_segment(path->substr(sep + 1));
  if (!key) return std::nullopt;
  std::string_view parent_path = path->substr(0, sep);
  // A separator left in the parent's part means that the parent is mergeable too: "@1:0>a>b"
  // yields the parent path "@1:0>a" and the key "b". Without one, the rest is a single segment
  // naming a normal or plain root map.
  if (first_separator(parent_path)) {
    std::string name(kMergeablePrefix);
    name.append(parent_path);
    return MergeableName{ContainerID::root_unchecked(InternalString(name), ContainerType::map()), std::move(*key),
                         id.container_type()};
  }
  auto seg = unescape_mergeable_segment(parent_path);
  if (!seg || seg->empty()) return std::nullopt;
  std::string_view s = *seg;
  if (s[0] == '@') {
    std::string_view rest = s.substr(1);
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto peer = parse_base36_u64(rest.substr(0, colon));
    auto counter = parse_base36_counter(rest.substr(colon + 1));
    if (!peer || !counter) return std::nullopt;
    return MergeableName{ContainerID::normal(*peer, *counter, ContainerType::map()), std::move(*key),
                         id.container_type()};
  }
  if (s[0] == '$' && s.size() > 1) {
    std::string_view name = s.substr(1);
    if (name.starts_with(kMergeablePrefix) || name.find('\0') != std::string_view::npos ||
        name.find('/') != std::string_view::npos)
      return std::nullopt;
    return MergeableName{ContainerID::root_unchecked(InternalString(name), ContainerType::map()), std::move(*key),
                         id.container_type()};
  }
  return std::nullopt;
}

std::array<std::uint8_t, 3> mergeable_check_bytes(const ContainerID& parent, std::string_view key,
                                                  ContainerType kind) {
  // The lengths before the parent and the key keep bytes from shifting between the two: parent
  // "ab" with key "c" must not hash like "a" with "bc". The kind is a single byte and needs no
  // length.
  kestrane::base::Bytes buf(kMarkerLabel.begin(), kMarkerLabel.end());
  kestrane::base::Bytes parent_bytes = parent.to_bytes();
  kestrane::base::write_uvarint(buf, parent_bytes.size());
  buf.insert(buf.end(), parent_bytes.begin(), parent_bytes.end());
  kestrane::base::write_uvarint(buf, key.size());
  buf.insert(buf.end(), key.begin(), key.end());
  buf.push_back(kind.to_u8());
  std::uint32_t crc = crc32(buf);
  // Keeps the low 24 bits and drops the top byte: 0x12345678 gives 34 56 78.
  return {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
}

VornValue mergeable_marker(const ContainerID& parent, std::string_view key, ContainerType kind) {
  if (kind.is_unknown()) fault("an unknown container kind cannot be marked mergeable");
  auto check = mergeable_check_bytes(parent, key, kind);
  return VornValue::from_bytes(
      {kMarkerHead[0], kMarkerHead[1], kMarkerHead[2], kMarkerHead[3], kind.to_u8(), check[0], check[1], check[2]});
}

std::optional<ContainerType> mergeable_marker_type(const ContainerID& parent, std::string_view key,
                                                   const VornValue& value) {
  if (value.kind() != VornValue::Kind::Binary) return std::nullopt;
  const auto& b = value.as_binary();
  // The size is tested first because the tests after it index the bytes, and codes above 5 are
  // turned away before they reach from_u8.
  if (b.size() != 8 || b[0] != kMarkerHead[0] || b[1] != kMarkerHead[1] || b[2] != kMarkerHead[2] ||
      b[3] != kMarkerHead[3] || b[4] > 5)
    return std::nullopt;
  ContainerType kind = ContainerType::from_u8(b[4]);
  // Recomputed for the place where the value was found, so a marker copied under another key or
  // parent is taken for plain bytes, barring a 24-bit collision.
  auto check = mergeable_check_bytes(parent, key, kind);
  if (b[5] != check[0] || b[6] != check[1] || b[7] != check[2]) return std::nullopt;
  return kind;
}

VornValue resolve_mergeable_marker(const ContainerID& parent, std::string_view key, VornValue value) {
  if (auto kind = mergeable_marker_type(parent, key, value))
    return VornValue::from_container(mergeable_child_id(parent, key, *kind));
  return value;
}

}  // namespace vorn
