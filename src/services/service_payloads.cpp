/*
 * Turns the four service payloads into compact JSON and back, and tells which status words count
 * as valid. Each payload type has a field table wrapped in a layout, and its from_json gives that
 * layout to read_payload along with a callback that reads the value at a given table position into
 * a struct member. The position is the sole link between table and callback, so the two must
 * change together. The to_json methods spell the member names out again, and these must match the
 * tables.
 */
#include "services/service_payloads.h"

#include <algorithm>
#include <array>

#include "base/json_record.h"

namespace kestrane::services {
namespace {

using base::json::Field;
using base::json::Presence;
using base::json::read_into;
using base::json::RecordLayout;
using base::json::Result;
using base::json::write_member;

// is_service_status tests against this list. ServiceResponsePayload::from_json does not: it reads
// status as plain text, so a caller that needs one of these words has to ask separately.
constexpr std::array<std::string_view, 3> kServiceStatuses = {"ok", "not_found", "error"};

// Table order fixes the index the callback gets: query_id is 0, originator 1, service_id 2 and
// remaining_hops 3. Moving an entry without its case would read a value into the wrong member.
constexpr Field kQueryFields[] = {
    {"query_id"}, {"originator"}, {"service_id", Presence::Optional}, {"remaining_hops", Presence::Defaulted}};
constexpr RecordLayout kQueryLayout{"struct ServiceDiscoveryQueryPayload", kQueryFields};

// originator sits last, at index 6, so the callback reads it in its default branch.
constexpr Field kAnswerFields[] = {{"query_id"},     {"service_id"}, {"version"},
                                   {"provider_peer_id"}, {"capabilities"}, {"hop_count"},
                                   {"originator", Presence::Defaulted}};
constexpr RecordLayout kAnswerLayout{"struct ServiceDiscoveryResponsePayload", kAnswerFields};

constexpr Field kRequestFields[] = {{"request_id"}, {"service_id"}, {"method"}, {"body"}};
constexpr RecordLayout kRequestLayout{"struct ServiceRequestPayload", kRequestFields};

constexpr Field kResponseFields[] = {{"request_id"}, {"service_id"}, {"status"}, {"body"}};
constexpr RecordLayout kResponseLayout{"struct ServiceResponsePayload", kResponseFields};

// Reads one whole payload text; `member` reads the value of member i.
template <class T, class F>
Result<T> read_payload(std::string_view text, const RecordLayout& layout, F&& member) {
  return base::json::read_whole(text, [&](base::json::Reader& r) -> Result<T> {
    // Starts from the struct's own initial values, so a member whose callback never runs keeps
    // them: remaining_hops stays 10 and hop_count stays 0.
    T out;
    auto done = base::json::read_record(r, layout, [&](std::size_t i) { return member(r, out, i); });
    // When reading fails, the partly filled struct is dropped and only the error goes out.
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

}  // namespace

bool is_service_status(std::string_view status) {
  // The match is exact, so "OK" and an empty string both give false.
  return std::find(kServiceStatuses.begin(), kServiceStatuses.end(), status) != kServiceStatuses.end();
}

std::string ServiceDiscoveryQueryPayload::to_json() const {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  write_member(w, "query_id", query_id);
  write_member(w, "originator", originator);
  base::json::write_member_if(w, "service_id", service_id);
  write_member(w, "remaining_hops", remaining_hops);
  w.end_object();
  return out;
}

Result<ServiceDiscoveryQueryPayload> ServiceDiscoveryQueryPayload::from_json(std::string_view text) {
  auto q = read_payload<ServiceDiscoveryQueryPayload>(
      text, kQueryLayout, [](base::json::Reader& r, ServiceDiscoveryQueryPayload& p, std::size_t i) -> Result<void> {
        switch (i) {
          case 0: return read_into(r, p.query_id);
          case 1: return read_into(r, p.originator);
          case 2: return read_into(r, p.service_id);
          // Index 3. A fifth table entry would land here too unless it got a case of its own.
          default: return read_into(r, p.remaining_hops);
        }
      });
  // Clamps only after a successful read: 200 becomes 10, while 3 stays 3. A failed read holds no
  // payload to adjust, and its error is returned as it is.
  if (q) q->remaining_hops = std::min(q->remaining_hops, INITIAL_DISCOVERY_HOPS);
  return q;
}

std::string ServiceDiscoveryResponsePayload::to_json() const {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  write_member(w, "query_id", query_id);
  write_member(w, "service_id", service_id);
  write_member(w, "version", version);
  write_member(w, "provider_peer_id", provider_peer_id);
  write_member(w, "capabilities", capabilities);
  write_member(w, "hop_count", hop_count);
  write_member(w, "originator", originator);
  w.end_object();
  return out;
}

Result<ServiceDiscoveryResponsePayload> ServiceDiscoveryResponsePayload::from_json(std::string_view text) {
  return read_payload<ServiceDiscoveryResponsePayload>(
      text, kAnswerLayout,
      [](base::json::Reader& r, ServiceDiscoveryResponsePayload& p, std::size_t i) -> Result<void> {
        switch (i) {
          case 0: return read_into(r, p.query_id);
          case 1: return read_into(r, p.service_id);
          case 2: return read_into(r, p.version);
          case 3: return read_into(r, p.provider_peer_id);
          case 4: return read_into(r, p.capabilities);
          case 5: return read_into(r, p.hop_count);
          default: return read_into(r, p.originator);
        }
      });
}

std::string ServiceRequestPayload::to_json() const {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  write_member(w, "request_id", request_id);
  write_member(w, "service_id", service_id);
  write_member(w, "method", method);
  write_member(w, "body", body);
  w.end_object();
  return out;
}

Result<ServiceRequestPayload> ServiceRequestPayload::from_json(std::string_view text) {
  return read_payload<ServiceRequestPayload>(
      text, kRequestLayout, [](base::json::Reader& r, ServiceRequestPayload& p, std::size_t i) -> Result<void> {
        switch (i) {
          case 0: return read_into(r, p.request_id);
          case 1: return read_into(r, p.service_id);
          case 2: return read_into(r, p.method);
          // All four members are strings, so cases in the wrong order would still compile and
          // quietly swap values.
          default: return read_into(r, p.body);
        }
      });
}

std::string ServiceResponsePayload::to_json() const {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  // Members go out in the order of kResponseFields, just as the other writers follow their own
  // tables.
  write_member(w, "request_id", request_id);
  write_member(w, "service_id", service_id);
  write_member(w, "status", status);
  write_member(w, "body", body);
  w.end_object();
  return out;
}

Result<ServiceResponsePayload> ServiceResponsePayload::from_json(std::string_view text) {
  return read_payload<ServiceResponsePayload>(
      text, kResponseLayout, [](base::json::Reader& r, ServiceResponsePayload& p, std::size_t i) -> Result<void> {
        switch (i) {
          case 0: return read_into(r, p.request_id);
          case 1: return read_into(r, p.service_id);
          case 2: return read_into(r, p.status);
          default: return read_into(r, p.body);
        }
      });
}

}  // namespace kestrane::services
