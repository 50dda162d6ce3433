/*
 * Writes the group registration as JSON for the relay, reads the relay's delivery report, and
 * works out from that report who still needs a copy. Both record readers pass a field table to
 * read_record and get back an index into it, so a table's order and its callback's branches must
 * change together. A read error is returned in place of the partly filled record.
 */
#include "group_delivery/relay_frames.h"

#include <set>

#include "base/json_record.h"
#include "base/json_writer.h"

namespace kestrane::group_delivery {
namespace json = base::json;

namespace {

// Index 0 goes to username in deserialize, and every other index to reason, so a third field here
// would overwrite reason.
constexpr json::Field kRelayMissFields[] = {{"username"}, {"reason", json::Presence::Defaulted}};
constexpr json::RecordLayout kRelayMissLayout{"struct RelayGroupDeliveryMiss", kRelayMissFields};
// The positions match the switch in from_json: 0 to 3 have their own cases and 4, missed, falls to
// default.
constexpr json::Field kRelayReportFields[] = {{"group_id"},
                                              {"message_id"},
                                              {"delivered", json::Presence::Defaulted},
                                              {"pushed", json::Presence::Defaulted},
                                              {"missed", json::Presence::Defaulted}};
constexpr json::RecordLayout kRelayReportLayout{"struct RelayGroupDeliveryReport", kRelayReportFields};

}  // namespace

std::string GroupRelayRegistration::serialize() const {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "group_id", group_id);
  json::write_member_if(w, "group_name", group_name);
  json::write_member(w, "members", members);
  // A present false is still written; only an empty optional leaves the member out.
  json::write_member_if(w, "is_admin", is_admin);
  w.end_object();
  return out;
}

json::Result<RelayGroupDeliveryMiss> RelayGroupDeliveryMiss::deserialize(json::Reader& r) {
  RelayGroupDeliveryMiss m;
  auto done = json::read_record(r, kRelayMissLayout, [&](std::size_t i) -> json::Result<void> {
    return i == 0 ? json::read_into(r, m.username) : json::read_into(r, m.reason);
  });
  if (!done) return std::unexpected(done.error());
  return m;
}

json::Result<std::vector<RelayGroupDeliveryMiss>> RelayGroupDeliveryMiss::read_list(json::Reader& r) {
  return json::read<std::vector<RelayGroupDeliveryMiss>>(r);
}

json::Result<RelayGroupDeliveryReport> RelayGroupDeliveryReport::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<RelayGroupDeliveryReport> {
    RelayGroupDeliveryReport report;
    auto done = json::read_record(r, kRelayReportLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, report.group_id);
        case 1: return json::read_into(r, report.message_id);
        case 2: return json::read_into(r, report.delivered);
        case 3: return json::read_into(r, report.pushed);
        default: {
          auto list = RelayGroupDeliveryMiss::read_list(r);
          // The list is moved into the report only after this check, since dereferencing a failed
          // result is undefined.
          if (!list) return std::unexpected(list.error());
          report.missed = std::move(*list);
          return {};
        }
      }
    });
    if (!done) return std::unexpected(done.error());
    return report;
  });
}

std::vector<std::string> unreached_members(const std::vector<std::string>& roster, std::string_view local_user_id,
                                           const RelayGroupDeliveryReport& report) {
  // The views borrow the report's strings, which outlive this local set. The missed list plays no
  // part: with roster a, b, c, d, local user a, b delivered and c pushed, the result is d, whether
  // or not d is listed as missed. A name repeated in the roster is repeated in the result.
  std::set<std::string_view> reached(report.delivered.begin(), report.delivered.end());
  reached.insert(report.pushed.begin(), report.pushed.end());
  std::vector<std::string> out;
  for (const std::string& member : roster)
    if (member != local_user_id && !reached.contains(member)) out.push_back(member);
  return out;
}

}  // namespace kestrane::group_delivery
