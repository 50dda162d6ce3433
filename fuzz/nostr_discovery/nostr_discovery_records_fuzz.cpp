/*
 * Feeds the same bytes to two stored-record readers and then to a live username resolution. The
 * resolution part opens a query for a fixed name, hands the input over as the answer, emits the
 * result and completes the query. The environment and transport persist across runs, while the
 * resolution tracker is new each time.
 */
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/address_text.h"
#include "base/fake_env.h"
#include "nostr_discovery/discovery_claim.h"
#include "nostr_discovery/key_package_slots.h"
#include "nostr_discovery/username_resolutions.h"

using namespace kestrane;

// The stored claim and slot records, and a relay's discovery record for an
// open resolution: each is read or refused, and whatever reads writes back
// to a text that reads the same.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto claim = nostr_discovery::read_discovery_claim_state(text)) {
    auto again = nostr_discovery::read_discovery_claim_state(nostr_discovery::write_discovery_claim_state(*claim));
    if (!again || !(*again == *claim)) __builtin_trap();
  }
  if (auto slots = nostr_discovery::read_publication_slots(text)) {
    auto again = nostr_discovery::read_publication_slots(nostr_discovery::write_publication_slots(*slots));
    if (!again || !(*again == *slots)) __builtin_trap();
  }

  static auto env = std::make_shared<base::FakeEnv>();
  // Created once and kept, with discovery switched on before the first resolution asks for a
  // query.
  static std::shared_ptr<transport::NostrTransport> nostr = [] {
    auto t = transport::NostrTransport::create(env, base::encode_address(base::AddressBytes{})).value();
    t->set_username_discovery_enabled(true);
    return t;
  }();
  nostr_discovery::UsernameResolutions resolutions(
      env, [] { return nostr; }, [] { return true; }, nullptr);
  // An error and a plain false are treated alike: no query was opened, so there is nothing to
  // answer.
  if (!resolutions.resolve_username("carol").value_or(false)) return 0;
  auto q = nostr->get_next_query();
  if (!q || !*q) __builtin_trap();
  // The minted id has to be tied to the name before the record arrives, since the record is handed
  // over by query id alone.
  resolutions.note_discovery_query_minted((*q)->query_id, "carol");
  resolutions.handle_discovery_record((*q)->query_id, std::string(64, 'a'), base::ByteView(data, size));
  resolutions.emit_username_resolution((*q)->query_id);
  (void)nostr->complete_query((*q)->query_id);
  return 0;
}
