/*
 * Turns a group change into one self-contained byte record and back, and makes the fixed-width
 * keys such records are listed by. The layout is a version byte and then three vectors: the
 * writes, the distinct frame contents, and the frames, which name a content by its index. No
 * section carries a tag, so encoding and decoding must walk them in the same order. Reader
 * failures are looked at once, at the end of decoding, and a failed decode wipes the writes it had
 * already collected.
 */
#include "mls/group_change.h"

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "rfc9420/codec.h"

namespace kestrane::mls {
namespace {

constexpr std::uint8_t kGroupChangeVersion = 1;

void write_change_text(rfc9420::TlsWriter& w, std::string_view text) { w.opaque(base::as_bytes(text)); }

std::string read_change_text(rfc9420::TlsReader& r) {
  const base::ByteView v = r.opaque_view();
  return std::string(base::as_chars(v));
}

}  // namespace

base::Bytes GroupChange::encode() const {
  rfc9420::TlsWriter w;
  w.u8(kGroupChangeVersion);
  w.vector([&] {
    for (const HeldWrite& h : writes) {
      write_change_text(w, h.label);
      write_change_text(w, h.key);
      w.u8(h.value ? 1 : 0);
      if (h.value) w.opaque(*h.value);
    }
  });
  // A commit goes to every member as the same content: each content once,
  // each frame its recipient and the content's number.
  std::vector<const std::string*> contents;
  // The keys are views into `frames`, which stays unchanged while the map lives. Numbers follow
  // first appearance: contents A, A, B give A number 0 and B number 1.
  std::map<std::string_view, std::uint32_t> numbers;
  for (const OutboundFrame& f : frames)
    if (numbers.try_emplace(f.content, static_cast<std::uint32_t>(contents.size())).second)
      contents.push_back(&f.content);
  w.vector([&] {
    for (const std::string* c : contents) write_change_text(w, *c);
  });
  w.vector([&] {
    for (const OutboundFrame& f : frames) {
      write_change_text(w, f.recipient);
      w.u32(numbers.at(f.content));
    }
  });
  return w.take();
}

std::expected<GroupChange, std::string> GroupChange::decode(base::ByteView bytes) {
  rfc9420::TlsReader r(bytes);
  GroupChange out;
  if (r.u8() != kGroupChangeVersion && r.ok()) r.fail("unknown group change version");
  r.vector([&](rfc9420::TlsReader& item) {
    HeldWrite h;
    h.label = read_change_text(item);
    h.key = read_change_text(item);
    const std::uint8_t present = item.u8();
    if (present > 1) item.fail("presence byte is neither 0 nor 1");
    if (present == 1) h.value = item.opaque();
    out.writes.push_back(std::move(h));
  });
  std::vector<std::string> contents;
  r.vector([&](rfc9420::TlsReader& item) { contents.push_back(read_change_text(item)); });
  r.vector([&](rfc9420::TlsReader& item) {
    OutboundFrame f;
    f.recipient = read_change_text(item);
    const std::uint32_t n = item.u32();
    // An index equal to the count is already out of range: with two contents only 0 and 1 pass.
    if (n >= contents.size()) {
      item.fail("frame names no content");
      return;
    }
    f.content = contents[n];
    out.frames.push_back(std::move(f));
  });
  if (r.ok() && !r.empty()) r.fail("trailing bytes");
  if (!r.ok()) {
    wipe_held_writes(out.writes);
    return std::unexpected(r.error()->display());
  }
  return out;
}

// Padded to twenty digits, enough for the largest 64-bit value, so text order is number order:
// unpadded, "10" would sort before "9".
std::string group_change_key(std::uint64_t n) { return fmt::format("{:020}", n); }

std::optional<std::uint64_t> group_change_number(std::string_view key) {
  std::uint64_t n = 0;
  if (key.size() != 20) return std::nullopt;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return n;
}

}  // namespace kestrane::mls
