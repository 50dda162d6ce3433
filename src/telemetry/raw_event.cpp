#include "telemetry/raw_event.h"

#include <limits>
#include <optional>

#include "base/json_record.h"

namespace kestrane::telemetry {
namespace {

namespace json = base::json;

constexpr json::Field kRawEventFields[] = {{"type"}, {"ts_ms"}, {"data"}};
constexpr json::RecordSpec kRawEventSpec{"struct RawEvent", kRawEventFields};

}  // namespace

void write_raw_event(const RawEvent& event, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(event.type);
  w.key("ts_ms");
  w.signed_int(event.ts_ms);
  w.key("data");
  w.raw(event.data);
  w.end_object();
}

std::string write_raw_event(const RawEvent& event) {
  std::string out;
  write_raw_event(event, out);
  return out;
}

json::Result<RawEvent> read_raw_event(json::Reader& r) {
  std::optional<std::string> type;
  std::optional<std::int64_t> ts_ms;
  std::optional<std::string> data;
  auto done = json::read_record(r, kRawEventSpec, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::read_required(r, type);
      case 1: return json::read_required(r, ts_ms);
      default: {
        std::string text;
        json::Writer w(text);
        auto copied = copy_json_value(r, w);
        if (!copied) return copied;
        data = std::move(text);
        return {};
      }
    }
  });
  if (!done) return std::unexpected(done.error());
  return RawEvent{std::move(*type), *ts_ms, std::move(*data)};
}

json::Result<void> copy_json_value(json::Reader& r, json::Writer& w) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case json::ValueKind::Null: {
      auto v = r.read_null();
      if (!v) return v;
      w.null();
      return {};
    }
    case json::ValueKind::Bool: {
      auto v = r.read_bool();
      if (!v) return std::unexpected(v.error());
      w.boolean(*v);
      return {};
    }
    case json::ValueKind::Unsigned: {
      auto v = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!v) return std::unexpected(v.error());
      w.unsigned_int(*v);
      return {};
    }
    case json::ValueKind::Signed: {
      auto v = r.read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
      if (!v) return std::unexpected(v.error());
      w.signed_int(*v);
      return {};
    }
    case json::ValueKind::Float: {
      auto v = r.read_double();
      if (!v) return std::unexpected(v.error());
      w.number(*v);
      return {};
    }
    case json::ValueKind::String: {
      auto v = r.read_string();
      if (!v) return std::unexpected(v.error());
      w.string(*v);
      return {};
    }
    case json::ValueKind::Array: {
      if (auto b = r.begin_array("a sequence"); !b) return b;
      w.begin_array();
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto e = copy_json_value(r, w); !e) return e;
      }
      w.end_array();
      return {};
    }
    case json::ValueKind::Object: {
      if (auto b = r.begin_object("a map"); !b) return b;
      w.begin_object();
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        w.key(**key);
        if (auto e = copy_json_value(r, w); !e) return e;
      }
      w.end_object();
      return {};
    }
  }
  return {};
}

}  // namespace kestrane::telemetry
