/*
 * Runs UTF-8 text through ICU: the mapping functions convert to UTF-16, transform there and
 * convert back, while the white-space test decodes one code point at a time straight from the
 * bytes.
 */
#include "base/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/panic.h"
#include "base/utf8.h"

namespace kestrane::base {
namespace {

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string to_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) panic("ICU NFC data is unavailable");
  icu::UnicodeString out = nfc->normalize(from_utf8(text), status);
  if (U_FAILURE(status)) panic("ICU NFC normalisation failed");
  return to_utf8(out);
}

bool is_all_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len;
    char32_t cp = decode_utf8_at(text, i, len);
    if (!u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE)) return false;
    // An ill-formed byte decodes as U+FFFD, which is not white space, so it ends the scan with
    // false; len is at least 1, so the loop advances.
    i += len;
  }
  return true;
}

}  // namespace kestrane::base
