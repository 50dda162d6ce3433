#pragma once

// The kernel's random source. A getrandom call costs about a microsecond on
// a virtual machine, and an id is drawn on every send and every
// acknowledgement, so small draws are served from a page of the kernel's
// bytes, refilled a page at a time:
// - the page is wiped in a child after fork (MADV_WIPEONFORK), so a child
//   never hands out bytes its parent handed out or will;
// - every byte is zeroed as it is handed out, so what the page shows later
//   holds none of what was drawn;
// - the page is kept out of core dumps.
// Where the page cannot be wiped on fork, every draw goes to the kernel.
//
// Thread safety: callable from any thread.

#include <cstdint>
#include <span>

namespace kestrane::base {

// Fills `out`; a failing source is a panic (no key, nonce or id can be made
// safely without one).
void draw_kernel_random(std::span<std::uint8_t> out);

// The same, from the kernel on every call.
void draw_kernel_random_unpooled(std::span<std::uint8_t> out);

}  // namespace kestrane::base
