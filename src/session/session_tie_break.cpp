/*
 * Decides from the two ids alone which side yields, so both ends name the same loser without
 * exchanging a message; equal ids make neither yield.
 */
#include "session/session_tie_break.h"

#include <algorithm>

#include "core/address.h"

namespace kestrane::session {

bool local_gives_way(std::string_view local, std::string_view remote) {
  auto a = core::decode_address(local);
  auto b = core::decode_address(remote);
  if (a && b) return std::lexicographical_compare(b->begin(), b->end(), a->begin(), a->end());
  return std::lexicographical_compare(remote.begin(), remote.end(), local.begin(), local.end(),
                                      [](char x, char y) {
                                        // Compared unsigned: as a signed char, 0xC3 would sort
                                        // before 'a'.
                                        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                      });
}

}  // namespace kestrane::session
