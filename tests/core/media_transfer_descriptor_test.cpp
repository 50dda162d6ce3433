/*
 * Checks how the optional chunk size of a media transfer record is stored as JSON: an unset value
 * leaves the member out, and reading a record without it gives an unset value again.
 */
#include "core/media_transfer_descriptor.h"

#include <gtest/gtest.h>

namespace kestrane::core {
namespace {

MediaTransferDescriptor stored_descriptor() {
  MediaTransferDescriptor d;
  d.file_id = "f1";
  d.recipient = "bob";
  d.file_name = "a.jpg";
  d.file_size = 10;
  d.file_checksum = "c0ffee";
  d.content_type = ContentType::Image;
  d.queued_at = base::UtcDateTime::from_unix_ms(1'700'000'000'000);
  return d;
}

TEST(MediaTransferDescriptorChunkSize, KeptWhenPresentAbsentInOlderRecords) {
  MediaTransferDescriptor d = stored_descriptor();
  const std::string older = d.to_json();
  EXPECT_EQ(older.find("chunk_size"), std::string::npos);
  EXPECT_EQ(MediaTransferDescriptor::from_json(older).value().chunk_size, std::nullopt);

  d.chunk_size = 4096;
  const std::string text = d.to_json();
  // The 19 characters are the whole tail `,"chunk_size":4096}`, so the member must be written
  // last.
  EXPECT_EQ(text.substr(text.size() - 19), R"(,"chunk_size":4096})");
  EXPECT_EQ(MediaTransferDescriptor::from_json(text).value(), d);
}

}  // namespace
}  // namespace kestrane::core
