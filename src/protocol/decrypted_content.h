#pragma once

// A decrypted one-to-one plaintext becomes the message the receive road sees.

#include <string>

#include "core/message.h"

namespace kestrane::protocol {

// Text, and the rich parts of a sealed rich payload; marks the message encrypted.
void apply_decrypted_content(core::Message& message, std::string plaintext);

}  // namespace kestrane::protocol
