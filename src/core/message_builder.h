#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "core/message.h"

namespace kestrane::core {

// Collects the fields of a new message; build() gives it a random
// version-4 id and the wall-clock time. Defaults: priority Medium, content
// type text, ttl 8, requires_ack true, lamport_clock 0, empty content.
class MessageBuilder {
 public:
  static constexpr std::uint8_t kDefaultTtl = 8;

  MessageBuilder(UserId sender, UserId recipient, AppId app_id)
      : sender_(std::move(sender)), recipient_(std::move(recipient)), app_id_(std::move(app_id)) {}

  MessageBuilder& content(std::string v) { content_ = std::move(v); return *this; }
  MessageBuilder& priority(MessagePriority v) { priority_ = v; return *this; }
  MessageBuilder& content_type(ContentType v) { content_type_ = v; return *this; }
  MessageBuilder& ttl(std::uint8_t v) { ttl_ = v; return *this; }
  MessageBuilder& requires_ack(bool v) { requires_ack_ = v; return *this; }
  MessageBuilder& lamport_clock(std::uint64_t v) { lamport_clock_ = v; return *this; }
  MessageBuilder& reply_to_msg(std::optional<MessageId> v) { reply_to_msg_ = v; return *this; }
  MessageBuilder& forwarded_from(std::optional<ForwardInfo> v) { forwarded_from_ = std::move(v); return *this; }
  MessageBuilder& reply_context(std::optional<ReplyContext> v) { reply_context_ = std::move(v); return *this; }
  // Replaces an earlier media description.
  MessageBuilder& media_metadata(MediaMetadata v) { media_metadata_ = std::move(v); return *this; }
  // Inserts or replaces one entry.
  MessageBuilder& metadata(std::string key, std::string value) {
    metadata_.insert_or_assign(std::move(key), std::move(value));
    return *this;
  }

  // Consumes the builder. hop_count 0, no binary content, no transport
  // peer, no wire-frame mark.
  Message build(base::Env& env);

 private:
  UserId sender_;
  UserId recipient_;
  AppId app_id_;
  std::string content_;
  MessagePriority priority_ = MessagePriority::Medium;
  ContentType content_type_ = ContentType::Text;
  std::uint8_t ttl_ = kDefaultTtl;
  bool requires_ack_ = true;
  std::uint64_t lamport_clock_ = 0;
  std::map<std::string, std::string> metadata_;
  std::optional<MessageId> reply_to_msg_;
  std::optional<ForwardInfo> forwarded_from_;
  std::optional<ReplyContext> reply_context_;
  std::optional<MediaMetadata> media_metadata_;
};

}  // namespace kestrane::core
