/*
 * Turns a custody receipt into JSON text and back. parse goes over the body twice: version_of
 * looks for the version alone, then, for version 1, the whole record is read by its layout. The
 * first pass lets a receipt of another version be told apart from broken text, whatever its other
 * members look like.
 */
#include "relay/custody_receipt.h"

#include <limits>
#include <optional>

#include "base/json_record.h"

namespace kestrane::relay {
namespace {

// The order matters: the switch in parse takes 0 as v, 1 as id and the rest as hold_ms.
constexpr base::json::Field kReceiptFields[] = {{"v"}, {"id"}, {"hold_ms"}};
constexpr base::json::RecordLayout kReceiptLayout{"struct CustodyReceipt", kReceiptFields};

// Whether the text is an object whose "v" member holds a non-negative integer;
// gives that integer.
std::optional<std::uint64_t> version_of(std::string_view body) {
  base::json::Reader r(body);
  // An array ends here, so parse reports it as Malformed.
  if (auto k = r.peek(); !k || *k != base::json::ValueKind::Object) return std::nullopt;
  if (!r.begin_object("an object")) return std::nullopt;
  std::optional<std::uint64_t> v;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    // The first v decides; a repeated one falls through to skip.
    if (**key == "v" && !v) {
      auto n = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!n) return std::nullopt;
      v = *n;
    } else if (!r.skip()) {
      return std::nullopt;
    }
  }
  if (!r.finish()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view custody_receipt_error_name(CustodyReceiptError e) {
  switch (e) {
    case CustodyReceiptError::Malformed: return "Malformed";
    case CustodyReceiptError::UnknownVersion: return "UnknownVersion";
    case CustodyReceiptError::EmptyId: return "EmptyId";
  }
  return "Malformed";
}

std::string CustodyReceipt::to_json() const {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  base::json::write_member(w, "v", v);
  base::json::write_member(w, "id", id);
  base::json::write_member(w, "hold_ms", hold_ms);
  w.end_object();
  return out;
}

std::expected<CustodyReceipt, CustodyReceiptError> CustodyReceipt::parse(std::string_view body) {
  const std::optional<std::uint64_t> version = version_of(body);
  if (!version) return std::unexpected(CustodyReceiptError::Malformed);
  // For example {"v":2,"x":[]} gives UnknownVersion, while {"x":[]} has no version and gave
  // Malformed above.
  if (*version != 1) return std::unexpected(CustodyReceiptError::UnknownVersion);
  auto read = base::json::read_whole(body, [](base::json::Reader& r) -> base::json::Result<CustodyReceipt> {
    std::optional<std::uint64_t> v, hold;
    std::optional<std::string> id;
    auto done = base::json::read_record(r, kReceiptLayout, [&](std::size_t i) -> base::json::Result<void> {
      switch (i) {
        case 0: return base::json::read_required(r, v);
        case 1: return base::json::read_required(r, id);
        default: return base::json::read_required(r, hold);
      }
    });
    if (!done) return std::unexpected(done.error());
    // The three optionals may be dereferenced only because read_record has succeeded.
    return CustodyReceipt{*v, std::move(*id), *hold};
  });
  if (!read) return std::unexpected(CustodyReceiptError::Malformed);
  // Tested last, so EmptyId means that the receipt was otherwise readable as version 1.
  if (read->id.empty()) return std::unexpected(CustodyReceiptError::EmptyId);
  return std::move(*read);
}

}  // namespace kestrane::relay
