// Parses arbitrary text as an invite. A parsed invite is internally
// consistent: its address is its key's, and it encodes back to a text that
// parses to the same record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mls/identity_services.h"
#include "mls/invite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto invite = kestrane::mls::Invite::parse(text);
  if (!invite) return 0;
  auto derived = kestrane::mls::derive_address(invite->public_key);
  if (!derived || *derived != invite->address) __builtin_trap();
  if (!invite->is_signed) {
    auto again = kestrane::mls::Invite::encode(invite->address, invite->public_key, invite->petname, std::nullopt);
    if (!again) __builtin_trap();
    auto reparsed = kestrane::mls::Invite::parse(*again);
    if (!reparsed || reparsed->petname != invite->petname) __builtin_trap();
  }
  return 0;
}
