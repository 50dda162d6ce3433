#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/fake_env.h"
#include "transport/nostr_lookups.h"

using namespace kestrane;

// An event a relay returned for a query, for a key-package query and for a
// username query: parsed, checked and opened, or ignored; never more.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto env = std::make_shared<base::FakeEnv>();
  transport::NostrLookups lookups(env);
  base::AddressBytes address{};
  (void)lookups.request_key_package_lookup("kst1fuzz", address);
  (void)lookups.queue_username_lookup("carol");
  const base::ByteView event(data, size);
  for (int i = 0; i < 2; ++i) {
    auto q = lookups.get_next_query();
    if (!q || !*q) __builtin_trap();
    (void)lookups.query_event_received((*q)->query_id, event);
  }
  return 0;
}
