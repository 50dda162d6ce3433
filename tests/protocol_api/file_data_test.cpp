#include "protocol_api/event/file_data.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json_record.h"

namespace kestrane::protocol::event {
namespace {

base::Bytes file_data_bytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// One file held as its chunks came, or as pieces cut elsewhere, is the same
// file, and reads as the base64 of the whole.
TEST(FileData, PartsReadAsTheWholeFile) {
  const FileData chunks({file_data_bytes("hel"), file_data_bytes("lo w"), file_data_bytes(""), file_data_bytes("orld")});
  const FileData pieces({file_data_bytes("hello"), file_data_bytes(" world")});
  EXPECT_EQ(chunks.size(), 11u);
  EXPECT_EQ(chunks.joined(), file_data_bytes("hello world"));
  EXPECT_EQ(chunks, pieces);
  EXPECT_NE(chunks, FileData({file_data_bytes("hello world!")}));
  EXPECT_NE(chunks, FileData({file_data_bytes("hello_world")}));
  EXPECT_EQ(FileData(), FileData(std::vector<base::Bytes>{}));
  EXPECT_TRUE(FileData().empty());

  std::string text;
  base::json::Writer w(text);
  chunks.serialize(w);
  EXPECT_EQ(text, "\"" + base::base64_encode(file_data_bytes("hello world")) + "\"");
  EXPECT_EQ(chunks.base64_size() + 2, text.size());
  auto back = base::json::read_whole(text, [](base::json::Reader& r) { return FileData::deserialize(r); });
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, chunks);
  EXPECT_FALSE(base::json::read_whole("\"not base64!\"", [](base::json::Reader& r) { return FileData::deserialize(r); }));
}

// Copies share the parts; taking them moves them out only from their last owner.
TEST(FileData, TakingThePartsMovesThemOnlyFromTheirLastOwner) {
  FileData one({file_data_bytes("abc"), file_data_bytes("def")});
  const base::Bytes& first = one.parts()[0];
  FileData copy = one;
  EXPECT_EQ(&copy.parts()[0], &first);
  std::vector<base::Bytes> taken = copy.take_parts();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(one.joined(), file_data_bytes("abcdef")) << "still held by the other owner";
  const std::uint8_t* data = one.parts()[1].data();
  std::vector<base::Bytes> last = one.take_parts();
  EXPECT_EQ(last[1].data(), data) << "moved, not copied";
  EXPECT_TRUE(one.empty());
}

}  // namespace
}  // namespace kestrane::protocol::event
