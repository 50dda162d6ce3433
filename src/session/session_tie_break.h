#pragma once

// Which of two sessions a pair made for each other at once stays: the one
// the side with the smaller id made (addresses by their 20 bytes, other ids
// by their text bytes). The other side gives way: it drops its own and
// joins the Welcome of the side that keeps it.

#include <string_view>

namespace kestrane::session {

// True when `local` gives way to `remote`.
bool local_gives_way(std::string_view local, std::string_view remote);

}  // namespace kestrane::session
