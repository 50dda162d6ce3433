/*
 * Counts characters and UTF-16 units in UTF-8 text and converts offsets between the units. The
 * conversions use a run's cached lengths to skip the walk where two units coincide, so those
 * lengths must match the text. Otherwise they step from lead byte to lead byte, which relies on
 * valid UTF-8.
 */
#include "engine/utils/text_position.h"

#include "engine/common/fault.h"

namespace vorn {

TextRun TextRun::of(std::string_view text) { return {text, unicode_len_of(text), utf16_len_of(text)}; }

std::uint32_t unicode_len_of(std::string_view text) {
  std::uint32_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::uint32_t utf16_len_of(std::string_view text) {
  std::uint32_t n = 0;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) n += b >= 0xF0 ? 2 : 1;
  }
  return n;
}

std::expected<std::uint64_t, std::uint64_t> utf8_to_unicode_index(const TextRun& run, std::uint64_t b) {
  // The shortcut returns the offset as given, even beyond the run.
  if (run.text.size() == run.unicode_len) return b;
  if (b == 0) return 0;
  std::uint64_t total = 0, count = 0;
  for (std::size_t i = 0; i < run.text.size();) {
    if (total == b) return count;
    std::size_t n = utf8_char_len(static_cast<unsigned char>(run.text[i]));
    total += n;
    // The offset lies inside this character: in "éa", byte 1 fails with 0, while byte 2 gives 1 on
    // the next round.
    if (b < total) return std::unexpected(count);
    ++count;
    i += n;
  }
  // The loop stops before it can compare the end offset, so that is settled here.
  if (b == run.text.size()) return count;
  return std::unexpected(count);
}

std::expected<std::uint64_t, std::uint64_t> utf16_to_unicode_index(const TextRun& run, std::uint64_t u) {
  if (run.utf16_len == run.unicode_len) return u;
  // The loop compares only after adding a character's units, so it could never match 0.
  if (u == 0) return 0;
  std::uint64_t total = 0, n = 0;
  for (std::size_t i = 0; i < run.text.size();) {
    auto lead = static_cast<unsigned char>(run.text[i]);
    std::size_t len = utf8_char_len(lead);
    total += lead >= 0xF0 ? 2 : 1;
    i += len;
    if (total == u) return n + 1;
    // In "😀a", unit 1 falls between the surrogates and fails with 0; unit 2 gives 1.
    if (total > u) return std::unexpected(n);
    if (i >= run.text.size()) return std::unexpected(n + 1);
    ++n;
  }
  return std::unexpected(n);
}

TextPrefix text_prefix(std::string_view text, std::size_t chars) {
  TextPrefix p;
  for (std::size_t k = 0; k < chars; ++k) {
    // Checked only before another character is read, so a count equal to the whole text is
    // accepted.
    if (p.bytes >= text.size()) fault("assertion failed: pos <= self.len_unicode()");
    auto lead = static_cast<unsigned char>(text[p.bytes]);
    p.bytes += utf8_char_len(lead);
    p.utf16 += lead >= 0xF0 ? 2 : 1;
  }
  return p;
}

}  // namespace vorn
