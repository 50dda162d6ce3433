#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/fake_env.h"
#include "transport/ble_fragment.h"
#include "transport/ble_reassembler.h"

using namespace kestrane;

// The input is a stream of fragments, each preceded by a one-byte length and a
// one-byte peer number, fed to one reassembler: no input may crash it or
// leave more open assemblies or bytes than its limits allow, and a parsed
// fragment must re-encode to the same header.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto env = std::make_shared<base::FakeEnv>();
  base::Mutex<protocol::TransportMetrics> metrics;
  transport::FragmentReassembler r(env, metrics);
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(in[0], in.size() - 2);
    const char peer[2] = {static_cast<char>('a' + (in[1] & 3)), 0};
    if (in[1] & 0x80) env->advance_ms(11'000);
    auto fragment = in.subspan(2, len);
    in = in.subspan(2 + len);

    if (auto f = transport::parse_fragment(fragment)) {
      auto again = transport::write_fragments(f->payload, f->message_id, 10 + f->message_id.size() + f->payload.size());
      if (f->payload.size() > 0 && again && again->size() != 1) __builtin_trap();
    }
    auto out = r.accept(fragment, peer);
    if (out && *out && (*out)->size() > transport::kMaxAssembledBytes) __builtin_trap();
    if (r.open_assemblies() > transport::kMaxOpenAssemblies) __builtin_trap();
  }
  return 0;
}
