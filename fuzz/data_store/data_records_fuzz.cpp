// The data store's readers of stored and host input: the space index, delta
// key ids, data values, versions, and a stored document blob loaded into a
// handle and used.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fake_env.h"
#include "data_store/data_layer.h"
#include "data_store/versions.h"

using namespace kestrane;  // NOLINT(google-build-using-namespace)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto docs = data_store::read_space_record(text)) {
    if (data_store::read_space_record(data_store::write_space_record(*docs)).value() != *docs) __builtin_trap();
  }
  (void)data_store::parse_delta_seq(text, "s", "d");
  if (auto value = data_store::DataValue::from_value_json(text)) {
    auto again = data_store::DataValue::from_value_json(value->to_json());
    if (!again) __builtin_trap();
  }
  (void)data_store::validate_encoded_version(bytes);
  (void)data_store::blob_end_version(bytes);
  base::FakeEnv env;
  data_store::DocHandle handle(env, 1);
  if (handle.import(bytes)) {
    (void)handle.to_json();
    (void)handle.text_insert("t", 0, "x");
    (void)handle.commit();
    (void)handle.export_shallow_snapshot();
  }
  return 0;
}
