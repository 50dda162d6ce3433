/*
 * Builds the key texts and JSON values of stored records. Each key function writes a small JSON
 * object and passes it to digest_text, so member names, their order and the nesting all shape the
 * digest; changing one makes existing records unfindable. The value functions come in pairs, and
 * the parsers turn reader errors into Decode failures through json_failure.
 */
#include "rfc9420/storage.h"

#include "base/hex.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "crypto/sha256.h"

namespace rfc9420 {
namespace {

namespace json = kestrane::base::json;

void write_vec(json::Writer& w, ByteView bytes) {
  // {"vec":[b0,b1,...]}
  w.begin_object();
  w.key("vec");
  w.begin_array();
  for (auto b : bytes) w.unsigned_int(b);
  w.end_array();
  w.end_object();
}

// Group id bytes 1, 2 become {"value":{"vec":[1,2]}}.
void write_group_id(json::Writer& w, ByteView group_id) {
  w.begin_object();
  w.key("value");
  write_vec(w, group_id);
  w.end_object();
}

std::string digest_text(const std::string& key_json) {
  const auto digest = kestrane::crypto::sha256(kestrane::base::as_bytes(key_json));
  return kestrane::base::to_hex(digest);
}

std::unexpected<Failure> json_failure(const json::Error& e) { return fail(ErrorCode::Decode, e.display()); }

}  // namespace

std::string group_key_text(ByteView group_id) {
  std::string out;
  json::Writer w(out);
  write_group_id(w, group_id);
  return digest_text(out);
}

// For group id byte 1, epoch 3 and leaf 0 the hashed text is
// {"group_id":{"value":{"vec":[1]}},"epoch":3,"leaf_index":0}.
std::string epoch_key_text(ByteView group_id, std::uint64_t epoch, std::uint32_t leaf_index) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("group_id");
  write_group_id(w, group_id);
  w.key("epoch");
  w.unsigned_int(epoch);
  w.key("leaf_index");
  w.unsigned_int(leaf_index);
  w.end_object();
  return digest_text(out);
}

// A reference and a group id with equal bytes share one key text, so their records must be told
// apart by label.
std::string key_package_ref_key_text(ByteView ref) { return group_key_text(ref); }

std::string public_key_key_text(ByteView public_key) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("key");
  write_vec(w, public_key);
  w.end_object();
  return digest_text(out);
}

// For id byte 7 the hashed text is {"External":{"psk_id":{"vec":[7]}}}.
std::string external_psk_key_text(ByteView psk_id) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("External");
  w.begin_object();
  w.key("psk_id");
  write_vec(w, psk_id);
  w.end_object();
  w.end_object();
  return digest_text(out);
}

// The bytes 0a ff become "0aff", with the quotes as part of the value.
std::string json_bytes_value(ByteView bytes) {
  std::string out;
  json::Writer w(out);
  w.string(kestrane::base::to_hex(bytes));
  return out;
}

Result<Bytes> parse_json_bytes_value(ByteView text) {
  json::Reader r(text);
  auto s = r.read_string("a hex string");
  if (!s) return json_failure(s.error());
  if (auto end = r.finish(); !end) return json_failure(end.error());
  auto bytes = kestrane::base::from_hex(*s);
  if (!bytes) return fail(ErrorCode::Decode, "stored value is not hex");
  return std::move(*bytes);
}

std::string json_bytes_list(const std::vector<Bytes>& items) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& item : items) w.string(kestrane::base::to_hex(item));
  w.end_array();
  return out;
}

// One bad element fails the whole list, so a caller gets no partial result. An empty array gives
// an empty list, not an error.
Result<std::vector<Bytes>> parse_json_bytes_list(ByteView text) {
  json::Reader r(text);
  std::vector<Bytes> out;
  if (auto begin = r.begin_array("an array of hex strings"); !begin) return json_failure(begin.error());
  while (true) {
    auto more = r.next_element();
    if (!more) return json_failure(more.error());
    if (!*more) break;
    auto s = r.read_string("a hex string");
    if (!s) return json_failure(s.error());
    auto bytes = kestrane::base::from_hex(*s);
    if (!bytes) return fail(ErrorCode::Decode, "stored list element is not hex");
    out.push_back(std::move(*bytes));
  }
  if (auto end = r.finish(); !end) return json_failure(end.error());
  return out;
}

// Plain decimal digits are already a valid JSON number, so no writer is needed.
std::string json_number_value(std::uint64_t value) { return std::to_string(value); }

Result<std::uint64_t> parse_json_number_value(ByteView text, std::uint64_t max) {
  json::Reader r(text);
  auto v = r.read_unsigned(max, "an unsigned integer");
  if (!v) return json_failure(v.error());
  if (auto end = r.finish(); !end) return json_failure(end.error());
  return *v;
}

}  // namespace rfc9420
