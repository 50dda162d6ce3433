#pragma once

#include <string>
#include <string_view>

namespace kestrane::base {

// Unicode services (ICU) on UTF-8 text; ill-formed input bytes count as U+FFFD.

// The default full lower-case mapping of the whole text (context-aware: a
// capital sigma at the end of a word becomes the final form).
std::string to_lower_full(std::string_view text);

// Normalisation form NFC (UAX #15).
std::string to_nfc(std::string_view text);

// True when every character has the White_Space property (true for "").
bool is_all_white_space(std::string_view text);

}  // namespace kestrane::base
