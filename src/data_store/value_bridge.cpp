// Data values as engine values and back, and the JSON text of engine values
// that the whole-document view writes.

#include <limits>

#include "data_store/doc_handle.h"

namespace kestrane::data_store {

using vorn::VornValue;

// Takes the value by value so that strings and bytes can be moved out of it. Simple kinds map one
// to one; an attachment has no engine kind of its own and becomes a map tagged with "kind", which
// attachment_from_map recognises on the way back.
VornValue into_vorn_value(DataValue value) {
  switch (value.kind()) {
    case DataValue::Kind::Null: return VornValue::null();
    case DataValue::Kind::Bool: return VornValue::from_bool(std::get<bool>(value.payload()));
    case DataValue::Kind::Int: return VornValue::from_i64(std::get<std::int64_t>(value.payload()));
    case DataValue::Kind::Float: return VornValue::from_double(std::get<double>(value.payload()));
    case DataValue::Kind::Text: return VornValue::from_string(std::move(std::get<std::string>(value.payload())));
    case DataValue::Kind::Bytes: return VornValue::from_bytes(std::move(std::get<base::Bytes>(value.payload())));
    case DataValue::Kind::Attachment: {
      auto& a = std::get<DataAttachment>(value.payload());
      std::vector<std::pair<std::string, VornValue>> entries;
      entries.emplace_back("kind", VornValue::from_str("attachment"));
      entries.emplace_back("hash", VornValue::from_string(std::move(a.hash)));
      const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // The engine integer is signed. A size of 2^63 or more is stored as 9223372036854775807
      // instead of turning negative, which the reader would reject.
      entries.emplace_back("size", VornValue::from_i64(static_cast<std::int64_t>(a.size > max ? max : a.size)));
      // An unset name or mime is left out rather than written as null, because the reader refuses
      // either key when it is not a string.
      if (a.name) entries.emplace_back("name", VornValue::from_string(std::move(*a.name)));
      if (a.mime) entries.emplace_back("mime", VornValue::from_string(std::move(*a.mime)));
      return VornValue::from_map(vorn::VornMapValue::from_entries(std::move(entries)));
    }
  }
  return VornValue::null();
}

namespace {

// The reverse of the attachment case above. A missing or wrongly typed field rejects the whole
// map, while keys it does not know are ignored.
std::optional<DataValue> attachment_from_map(const vorn::VornMapValue& map) {
  const auto find = [&](const char* key) -> const VornValue* {
    auto it = map.entries.find(key);
    return it == map.entries.end() ? nullptr : &it->second;
  };
  const VornValue* kind = find("kind");
  if (!kind || kind->kind() != VornValue::Kind::String || kind->as_string() != "attachment") return std::nullopt;
  const VornValue* hash = find("hash");
  if (!hash || hash->kind() != VornValue::Kind::String) return std::nullopt;
  const VornValue* size = find("size");
  // The sign is tested before the cast below, where -1 would become 18446744073709551615.
  if (!size || size->kind() != VornValue::Kind::I64 || size->as_i64() < 0) return std::nullopt;
  DataAttachment a;
  a.hash = hash->as_string();
  a.size = static_cast<std::uint64_t>(size->as_i64());
  if (const VornValue* name = find("name")) {
    if (name->kind() != VornValue::Kind::String) return std::nullopt;
    a.name = name->as_string();
  }
  if (const VornValue* mime = find("mime")) {
    if (mime->kind() != VornValue::Kind::String) return std::nullopt;
    a.mime = mime->as_string();
  }
  // The checks so far cover types and sign; the values themselves must also pass
  // validate_attachment.
  if (!validate_attachment(a.hash, a.size, a.name, a.mime)) return std::nullopt;
  return DataValue::attachment(std::move(a));
}

}  // namespace

// Returns nothing for engine values with no data counterpart: lists, containers, and maps that are
// not valid attachments.
std::optional<DataValue> data_value_from_vorn(const VornValue& value) {
  switch (value.kind()) {
    case VornValue::Kind::Null: return DataValue::null();
    case VornValue::Kind::Bool: return DataValue::boolean(value.as_bool());
    case VornValue::Kind::Double: return DataValue::real(value.as_double());
    case VornValue::Kind::I64: return DataValue::integer(value.as_i64());
    case VornValue::Kind::Binary: return DataValue::bytes(value.as_binary());
    case VornValue::Kind::String: return DataValue::text(value.as_string());
    case VornValue::Kind::Map: return attachment_from_map(value.as_map());
    case VornValue::Kind::List:
    case VornValue::Kind::Container: return std::nullopt;
  }
  return std::nullopt;
}

// Appends to the text already in out, and calls itself for lists and maps, so the recursion goes
// as deep as the value is nested.
void write_vorn_json(std::string& out, const VornValue& value) {
  switch (value.kind()) {
    case VornValue::Kind::Null: out += "null"; return;
    case VornValue::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    // JSON has no number for NaN or infinity, so doubles go through a helper of their own.
    case VornValue::Kind::Double: append_json_double(out, value.as_double()); return;
    case VornValue::Kind::I64: out += std::to_string(value.as_i64()); return;
    // JSON has no byte type, so the bytes 00 and ff become [0,255]. A list of the integers 0 and
    // 255 gives the same text, so the output does not tell the two apart.
    case VornValue::Kind::Binary: {
      out += '[';
      bool first = true;
      for (std::uint8_t b : value.as_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      return;
    }
    case VornValue::Kind::String: append_json_string(out, value.as_string()); return;
    case VornValue::Kind::List: {
      out += '[';
      bool first = true;
      for (const VornValue& v : value.as_list()) {
        if (!first) out += ',';
        first = false;
        write_vorn_json(out, v);
      }
      out += ']';
      return;
    }
    case VornValue::Kind::Map: {
      out += '{';
      bool first = true;
      // Key order, so that one document always reads as one text.
      for (const auto* entry : vorn::sorted_entries(value.as_map())) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, entry->first);
        out += ':';
        write_vorn_json(out, entry->second);
      }
      out += '}';
      return;
    }
    // What the container holds is not written out, just a string made of a fixed prefix, a colon
    // and the text of its id.
    case VornValue::Kind::Container:
      append_json_string(out, "\xF0\x9F\xA6\x9C:" + vorn::to_string(value.as_container()));
      return;
  }
}

}  // namespace kestrane::data_store
