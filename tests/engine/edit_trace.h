/*
 * Loads a whole trace into memory, parses it and flattens its transactions into one list of
 * patches, with marks for where each transaction ends. Text is turned from UTF-8 into UTF-32, so
 * that an index into a string is a code point position, the unit the patches use. u32_to_utf8 goes
 * the other way, for callers that need bytes.
 */
#pragma once

// Reads an editing trace of ../shared/bench-data: gzip-compressed JSON whose
// txns hold [position, deleted, inserted] patches in code points. Shared by
// the engine tests and the tracker benchmark.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::test_support {

struct EditPatch {
  std::uint32_t pos = 0;
  std::uint32_t del = 0;
  std::u32string ins;
};

struct EditTrace {
  std::vector<EditPatch> patches;  // every patch of every txn, in order
  // Transaction i covers the patches from txn_ends[i - 1], or 0 for the first, up to txn_ends[i].
  // Two transactions of 2 and 3 patches give 2 and 5; an empty one repeats the value before it.
  std::vector<std::size_t> txn_ends;  // per txn, the index after its last patch
  std::u32string end_content;
};

// Expects well-formed UTF-8, since the lead byte alone decides the length. For C3 A9, n is 2 and
// the result is (0x03 << 6) | 0x29 = 0xE9.
inline std::u32string utf8_to_u32(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // The bound on i + k keeps a character cut off at the end from reading past the string.
    for (int k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(v);
    i += n;
  }
  return out;
}

// The size of the code point picks one to four bytes: 0x20AC is below 0x10000 and becomes E2 82
// AC.
inline std::string u32_to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Gives nullopt when the file cannot be opened or its content is not JSON. JSON without endContent
// or txns throws from at() instead.
inline std::optional<EditTrace> load_edit_trace(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string raw;
  char buf[1 << 16];
  for (;;) {
    int n = gzread(f, buf, sizeof buf);
    // Zero means the end and a negative count an error; both end the loop, and what was read so
    // far goes to the parser.
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  gzclose(f);
  // The false turns off parse exceptions, so bad input comes back as a discarded value.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  EditTrace t;
  t.end_content = utf8_to_u32(j.at("endContent").get<std::string>());
  for (const auto& txn : j.at("txns")) {
    for (const auto& p : txn.at("patches"))
      t.patches.push_back(EditPatch{p[0].get<std::uint32_t>(), p[1].get<std::uint32_t>(), utf8_to_u32(p[2].get<std::string>())});
    t.txn_ends.push_back(t.patches.size());
  }
  return t;
}

}  // namespace vorn::test_support
