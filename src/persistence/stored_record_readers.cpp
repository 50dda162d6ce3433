/*
 * Reads JSON arrays into lists or sets through one shared loop; the list readers differ only in
 * the container and in how an element is read. The first error ends a read, and the elements
 * gathered so far are discarded.
 */
#include "persistence/stored_record_readers.h"

#include "base/json_record.h"
#include "core/username.h"

namespace kestrane::persistence {
namespace {

template <class Out, class ReadOne>
base::json::Result<Out> read_list(base::json::Reader& r, ReadOne&& read_one) {
  Out out;
  if (auto begun = r.begin_array("a sequence"); !begun) return std::unexpected(begun.error());
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    // An empty array is valid and gives an empty container.
    if (!*more) return out;
    auto item = read_one();
    if (!item) return std::unexpected(item.error());
    // A container without push_back, such as std::set, takes the item by insert, so a repeated
    // name collapses into one entry and is no error.
    if constexpr (requires { out.push_back(*item); })
      out.push_back(std::move(*item));
    else
      out.insert(std::move(*item));
  }
}

}  // namespace

base::json::Result<std::optional<core::TransportType>> read_optional_transport_type(base::json::Reader& r) {
  return base::json::read<std::optional<core::TransportType>>(r);
}

base::json::Result<std::vector<std::string>> read_text_list(base::json::Reader& r) {
  return read_list<std::vector<std::string>>(r, [&] { return r.read_string(); });
}

base::json::Result<std::vector<std::string>> read_normalized_username_list(base::json::Reader& r) {
  return read_list<std::vector<std::string>>(r, [&] { return core::read_normalized_username(r); });
}

base::json::Result<std::set<std::string>> read_document_name_set(base::json::Reader& r) {
  return read_list<std::set<std::string>>(r, [&] { return r.read_string(); });
}

// Compares whole ids; an empty listing gives false.
bool listing_contains_isolation_key(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (id == "storage_conformance_isolation_listing") return true;
  return false;
}

}  // namespace kestrane::persistence
