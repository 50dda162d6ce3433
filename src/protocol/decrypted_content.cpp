/*
 * Fills a received message from its decrypted plaintext: clears what came unsealed, then takes
 * either the parsed rich payload or the raw text.
 */
#include "protocol/decrypted_content.h"

#include <string>

#include "delivery/rich_payload.h"

namespace kestrane::protocol {

void apply_decrypted_content(core::Message& message, std::string plaintext) {
  // What the sender put in the clear is not trusted beside the sealed content.
  message.reply_context.reset();
  message.sealed_bytes.reset();
  std::optional<delivery::RichPayloadV1> rich;
  if (plaintext.starts_with(kRichPayloadMarker)) {
    rich = delivery::parse_rich_payload(base::as_bytes(plaintext), message.sender.as_str());
  }
  if (rich) {
    message.content = std::move(rich->text);
    message.reply_context = std::move(rich->reply_context);
    message.media_metadata = std::move(rich->media_metadata);
    message.forwarded_from = std::move(rich->forward_info);
    // A payload that names no type leaves the message's own content_type in place.
    if (rich->content_type) message.content_type = *rich->content_type;
  } else {
    // Reached without the marker or when parsing gave nothing; the plaintext then becomes the
    // content whole, marker included.
    message.content = std::move(plaintext);
  }
  message.metadata.insert_or_assign("encrypted", "true");
}

}  // namespace kestrane::protocol
