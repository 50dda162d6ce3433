/*
 * Moves the collected fields into a Message, with a fresh id and the wall-clock time both drawn
 * from the given environment. Afterwards the builder's strings and metadata are moved from, so one
 * builder serves one message.
 */
#include "core/message_builder.h"

namespace kestrane::core {

Message MessageBuilder::build(base::Env& env) {
  MessageId id = base::Uuid::new_v4(env);
  // Values are matched by position, so they must follow the order in which Message declares its
  // members.
  return Message{id,
                 std::move(sender_),
                 std::move(recipient_),
                 std::move(app_id_),
                 priority_,
                 ttl_,
                 0,
                 env.wall_clock_ms(),
                 lamport_clock_,
                 content_type_,
                 std::move(content_),
                 std::nullopt,
                 std::move(media_metadata_),
                 std::move(metadata_),
                 requires_ack_,
                 reply_to_msg_,
                 std::move(forwarded_from_),
                 std::move(reply_context_),
                 std::nullopt,
                 false,
                 std::nullopt};
}

}  // namespace kestrane::core
