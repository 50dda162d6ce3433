// Every reader of a peer's signal body on the same bytes: each either
// yields one whole record or refuses, and a record's texts stay within the
// body they came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signals/signal_payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane::signals;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto t = read_typing_payload(body); t && t->conversation_id.size() > size) std::abort();
  if (auto r = read_receipt_payload(body); r && r->message_ids.size() > size) std::abort();
  (void)read_presence_payload(body);
  if (auto q = read_request_payload(body); q && q->sender_name.size() > size) std::abort();
  if (auto a = read_accepted_payload(body); a && a->accepted_by_name.size() > size) std::abort();
  return 0;
}
