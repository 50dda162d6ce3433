// Blob inspection and a document import on arbitrary bodies, sealed into a blob of the mode the
// first byte picks, into a fresh or an edited document: an error leaves the
// document as it was; an accepted blob leaves one that exports and loads again.

#include <cstddef>
#include <cstdint>

#include "base/fake_env.h"
#include "engine/doc/import_blob_info.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "engine/encoding/blob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size == 0) return 0;
  static kestrane::base::FakeEnv env;
  const EncodeMode mode = (data[0] & 1) ? EncodeMode::FastSnapshot : EncodeMode::FastUpdates;
  auto blob = write_blob_with_header<VornError>(mode, size + kBlobHeaderLen, [&](kestrane::base::Bytes& out) {
    out.insert(out.end(), data + 1, data + size);
    return std::expected<void, VornError>{};
  });
  (void)inspect_import_blob(*blob);
  VornDoc doc(7, env);
  if (data[0] & 2) {
    TextHandler t = doc.get_text("text");
    if (!t.insert_unicode(0, "abc") || !t.delete_unicode(1, 1)) __builtin_trap();
    doc.commit();
  }
  const VersionVector vv = doc.oplog_vv();
  const std::string text = doc.get_text("text").to_string();
  auto r = doc.import(*blob);
  if (!r) {
    if (doc.oplog_vv() != vv || doc.get_text("text").to_string() != text) __builtin_trap();
    return 0;
  }
  (void)doc.get_deep_value();
  auto again = doc.export_snapshot();
  if (!again) __builtin_trap();
  VornDoc loaded(8, env);
  if (!loaded.import(*again)) __builtin_trap();
  return 0;
}
