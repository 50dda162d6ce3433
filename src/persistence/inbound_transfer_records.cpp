/*
 * Turns the trace of one inbound transfer into JSON and back, and derives the key it is kept
 * under. Reading maps each field name to its index in a table and fills the member for that index,
 * while the key needs only the sender and the file id.
 */
#include "persistence/inbound_transfer_records.h"

#include "base/hex.h"
#include "base/json_record.h"
#include "crypto/sha256.h"

namespace kestrane::persistence {
namespace {

namespace json = base::json;

// The order counts: from_json switches on the index in this table, from 0 for `version` to 4 for
// `data_layer`. A field inserted in the middle shifts every case after it.
constexpr json::Field kInboundTransferFields[] = {
    {"version"}, {"sender"}, {"file_id"}, {"file_name"}, {"data_layer"}};
constexpr json::RecordLayout kInboundTransferLayout{"struct InboundTransferRecord", kInboundTransferFields};

}  // namespace

std::string InboundTransferRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, "version", version);
  json::write_member(w, "sender", sender);
  json::write_member(w, "file_id", file_id);
  json::write_member(w, "file_name", file_name);
  json::write_member(w, "data_layer", data_layer);
  w.end_object();
  return out;
}

json::Result<InboundTransferRecord> InboundTransferRecord::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<InboundTransferRecord> {
    InboundTransferRecord out;
    auto done = json::read_record(r, kInboundTransferLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, out.version);
        case 1: return json::read_into(r, out.sender);
        case 2: return json::read_into(r, out.file_id);
        case 3: return json::read_into(r, out.file_name);
        default: return json::read_into(r, out.data_layer);
      }
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

// The NUL keeps the parts apart: without it "ab" with "c" and "a" with "bc" would both hash "abc"
// and share one record.
std::string inbound_transfer_key(std::string_view sender, std::string_view file_id) {
  std::string joined;
  joined.reserve(sender.size() + 1 + file_id.size());
  joined.append(sender);
  joined.push_back('\0');
  joined.append(file_id);
  return base::to_hex(crypto::sha256(base::as_bytes(joined)));
}

}  // namespace kestrane::persistence
