#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/address_text.h"
#include "base/fake_env.h"
#include "transport/nostr_transport.h"

using namespace kestrane;

// A received frame event's payload as the host hands it in: the author key
// from the input's first 64 bytes, the payload from the rest, unsealed when
// it opens, then through the receive guard into the queue.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::shared_ptr<transport::NostrTransport> t = [] {
    base::AddressBytes a{};
    return transport::NostrTransport::create(std::make_shared<base::FakeEnv>(), base::encode_address(a)).value();
  }();
  const std::size_t split = size < 64 ? size : 64;
  std::string author(reinterpret_cast<const char*>(data), split);
  base::Bytes payload(data + split, data + size);
  base::Bytes opened = t->unseal_event_payload(author, std::move(payload));
  (void)t->on_data_received(std::move(opened));
  while (auto m = t->receive()) {
    if (!*m) break;
  }
  return 0;
}
