/*
 * Spaces out retries after repeated failures by doubling the wait up to a ceiling.
 */
#include "nostr_discovery/publication_backoff.h"

#include <algorithm>
#include <limits>

namespace kestrane::nostr_discovery {
namespace {

constexpr std::uint64_t kBackoffStepNs = 60'000'000'000;

}  // namespace

void PublicationBackoff::note_failure(std::uint64_t now) {
  const std::uint64_t elapsed = now > last_failure_ns ? now - last_failure_ns : 0;
  std::uint64_t delay = 0;
  if (elapsed > kPublicationBackoffWindowNs) {
    failures = 1;
  } else {
    const std::uint32_t old = failures;
    if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
    // The third failure waits 60 s << 1 = 120 s; the seventh would wait 1,920 s and is cut to
    // 1,800. Capping the shift prevents overflow.
    if (old != 0) delay = std::min(kBackoffStepNs << std::min<std::uint32_t>(failures - 2, 16), kPublicationBackoffWindowNs);
  }
  last_failure_ns = now;
  next_attempt_ns = now + delay;
}

}  // namespace kestrane::nostr_discovery
