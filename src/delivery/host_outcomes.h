#pragma once

// Whose outcomes the host hears of: a message's delivery or failure is news
// to the host only when a call handed it the message's id. The rest of the
// traffic (session and group control, discovery, a data space's frames) is
// the library's own and settles or fails without a word to the host.

#include <string_view>

#include "delivery/outbox.h"

namespace kestrane::delivery {

// Told by what the message carries (the plaintext a sealed one was sealed
// from, kept as its origin), which a restart keeps. One the outbox no
// longer holds is reported, as nothing tells it apart.
bool host_was_handed_id(const OutboxEntry* entry);
// The same told by the content alone (the plaintext, where there is one):
// for a message the outbox does not hold.
bool host_handed_content(std::string_view carried);

}  // namespace kestrane::delivery
