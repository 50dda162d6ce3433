// The rich-message options at the boundary: the quoted sender and the
// forwarding record are checked in a fixed order and converted; the rest
// passes on unchanged.

#include <gtest/gtest.h>

#include "ffi/rich_options.h"

namespace kestrane::ffi {
namespace {

// Lower case with hyphens, the form display_message_id prints, so a later test can compare the
// converted id with this very string.
constexpr const char* kRichOriginalId = "00112233-4455-4677-8899-aabbccddeeff";

// Only the sender varies. The quoted text is left empty on purpose, as an empty quote has to be
// accepted.
ReplyContext rich_quote(std::string sender) {
  return ReplyContext{std::move(sender), "", 5, std::nullopt, "image"};
}
// Takes the id as raw text so that odd spellings and bad ids can be tried; the closing 2 is the
// forward count.
ForwardInfo rich_forward(std::string sender, std::string id) {
  return ForwardInfo{std::move(sender), std::move(id), 7, 2};
}

// A refusal names the member at fault and then the underlying reason. When quote and forward are
// both bad the quote is reported, so swapping the two checks would change what a caller sees.
TEST(RichOptions, QuoteAndForwardChecksInOrder) {
  struct Case {
    const char* name;
    std::optional<ReplyContext> reply;
    std::optional<ForwardInfo> forward;
    const char* error;  // null: accepted
  };
  // Braces and the urn:uuid: prefix are accepted spellings of an id. An empty sender is refused,
  // and so are ".." and a name with a slash.
  const Case cases[] = {
      {"nothing present", std::nullopt, std::nullopt, nullptr},
      {"empty quoted text", rich_quote("bob"), std::nullopt, nullptr},
      {"bad quoted sender", rich_quote("a/b"), std::nullopt,
       "Invalid argument: Invalid reply_context.sender: Invalid user ID: User ID contains invalid characters ('/', "
       "'\\', or ':')"},
      {"quoted sender ..", rich_quote(".."), std::nullopt,
       "Invalid argument: Invalid reply_context.sender: Invalid user ID: User ID cannot be '.' or '..' (path "
       "traversal)"},
      {"bad forward sender", std::nullopt, rich_forward("", kRichOriginalId),
       "Invalid argument: Invalid forward_info.original_sender: Invalid user ID: User ID cannot be empty"},
      {"braced id", std::nullopt, rich_forward("carol", "{00112233-4455-4677-8899-aabbccddeeff}"), nullptr},
      {"urn id", std::nullopt, rich_forward("carol", "urn:uuid:00112233-4455-4677-8899-aabbccddeeff"), nullptr},
      {"both bad: the quote is reported", rich_quote(""), rich_forward("", "nope"),
       "Invalid argument: Invalid reply_context.sender: Invalid user ID: User ID cannot be empty"},
  };
  for (const Case& c : cases) {
    // Fresh options for each row, so only the quote and the forward differ between them.
    RichMessageOptions o;
    o.reply_context = c.reply;
    o.forward_info = c.forward;
    auto checked = check_rich_message_options(o);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.name << ": " << (checked ? "" : checked.error().display());
    } else {
      // Stops the test when the options were accepted, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().display(), c.error) << c.name;
    }
  }
  // Kept out of the table because only the start of this text is fixed here; what follows the last
  // colon is the id parser's own wording.
  RichMessageOptions bad_id;
  bad_id.forward_info = rich_forward("carol", "nope");
  auto refused = check_rich_message_options(bad_id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with(
      "Invalid argument: Invalid forward_info.original_message_id: Invalid message: "))
      << refused.error().display();
}

// Sets distinct values and looks for them on the converted side, where senders and ids have become
// the core's own types.
TEST(RichOptions, EveryPresentMemberReachesTheSendOptions) {
  RichMessageOptions o;
  o.priority = MessagePriority::High;
  o.reply_to_msg = "r";
  o.content_type = ContentType::VoiceNote;
  o.reply_context = rich_quote("bob");
  // Filled by position, so a field added or moved in MediaMetadata shifts the values after it. The
  // checks on duration, media id, key and sticker kind sample places across the whole list to
  // notice that.
  o.media_metadata = MediaMetadata{"audio/ogg", "v.ogg", 10, 1500, std::nullopt, std::nullopt, std::nullopt,
                                   "m1", std::nullopt, std::nullopt, "key", "iv", std::nullopt, std::nullopt,
                                   std::nullopt, "kind"};
  o.forward_info = rich_forward("carol", kRichOriginalId);
  o.app_id = "chat";
  auto checked = check_rich_message_options(o);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->priority, core::MessagePriority::High);
  EXPECT_EQ(checked->reply_to_msg, "r");
  EXPECT_EQ(checked->content_type, core::ContentType::VoiceNote);
  ASSERT_TRUE(checked->reply_context);
  EXPECT_EQ(checked->reply_context->sender.as_str(), "bob");
  EXPECT_EQ(checked->reply_context->timestamp, 5);
  EXPECT_EQ(checked->reply_context->reply_content_type, "image");
  ASSERT_TRUE(checked->media_metadata);
  EXPECT_EQ(checked->media_metadata->duration_ms, 1500u);
  EXPECT_EQ(checked->media_metadata->media_id, "m1");
  EXPECT_EQ(checked->media_metadata->encryption_key, "key");
  EXPECT_EQ(checked->media_metadata->sticker_kind, "kind");
  ASSERT_TRUE(checked->forward_info);
  // The id was parsed from text on the way in; printing it again must give back the same string.
  EXPECT_EQ(core::display_message_id(checked->forward_info->original_message_id), kRichOriginalId);
  EXPECT_EQ(checked->forward_info->forward_count, 2u);
  EXPECT_EQ(checked->app_id, "chat");
  // Nothing above sets a transport, so none may appear in the result.
  EXPECT_FALSE(checked->forced_transport);
}

// Compares enumerators by name on both sides, with samples beyond the first entry, so a list that
// gained or moved an entry on one side only can be noticed where the conversion goes by position.
TEST(RichOptions, EnumerationsKeepTheModelsValues) {
  EXPECT_EQ(core_content_type(ContentType::Text), core::ContentType::Text);
  EXPECT_EQ(core_content_type(ContentType::FileChunk), core::ContentType::FileChunk);
  EXPECT_EQ(core_content_type(ContentType::Poll), core::ContentType::Poll);
  EXPECT_EQ(core_presence(PresenceStatus::Away), core::PresenceStatus::Away);
  EXPECT_EQ(core_presence(PresenceStatus::Offline), core::PresenceStatus::Offline);
}

}  // namespace
}  // namespace kestrane::ffi
