#pragma once

// Small readers of stored or exchanged records shared by several owners.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "core/transport_type.h"

namespace kestrane::persistence {

// null, a transport's name, or an object whose one member is a name with null.
base::json::Result<std::optional<core::TransportType>> read_optional_transport_type(base::json::Reader& r);
base::json::Result<std::vector<std::string>> read_text_list(base::json::Reader& r);
// Every element must already be in the username normal form.
base::json::Result<std::vector<std::string>> read_normalized_username_list(base::json::Reader& r);
base::json::Result<std::set<std::string>> read_document_name_set(base::json::Reader& r);
bool listing_contains_isolation_key(const std::vector<std::string>& ids);

}  // namespace kestrane::persistence
