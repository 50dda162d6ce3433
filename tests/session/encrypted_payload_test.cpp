/*
 * Checks that read_decoded_payload on raw bytes and read_encrypted_payload on their base64 text
 * accept and refuse the same inputs. One message is encoded both as a sealed envelope and as JSON,
 * and either encoding must give back its ciphertext through either reader.
 */
#include "session/encrypted_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "mls/sealed_envelope.h"

namespace kestrane::session {
namespace {

// A payload read from the bytes a frame decoder kept reads as the base64
// text would: the same envelope and ciphertext in every form, the same
// refusals.
TEST(EncryptedPayload, DecodedBytesReadAsTheirText) {
  const mls::EncryptedMessage message{"session:alice:bob", mls::MlsMessageType::Application, 7,
                                      base::Bytes{1, 2, 3, 4, 5, 250}, "alice", 1'700'000'000'000};
  const std::string json = write_encrypted_message_json(message);
  struct Case {
    const char* name;
    base::Bytes bytes;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"sealed envelope", mls::SealedEnvelope::encode(message), true},
      {"message JSON", base::Bytes(json.begin(), json.end()), true},
      {"empty", {}, false},
      {"garbage", base::Bytes{0xff, 0x00, 0x13}, false},
      {"too long", base::Bytes(kMaxEncodedPayloadBytes, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Base64 grows its input by a third, so in the too long case the text is over
    // kMaxEncodedPayloadBytes as well.
    const std::string text = base::base64_encode(c.bytes);
    auto from_text = read_encrypted_payload(text);
    auto from_bytes = read_decoded_payload(c.bytes);
    // These assert instead of expect because the checks further down dereference both optionals,
    // which is undefined when one is empty.
    ASSERT_EQ(from_bytes.has_value(), c.reads);
    ASSERT_EQ(from_text.has_value(), c.reads);
    if (!c.reads) continue;
    EXPECT_EQ(from_bytes->envelope, from_text->envelope);
    EXPECT_EQ(base::Bytes(from_bytes->ciphertext().begin(), from_bytes->ciphertext().end()), message.ciphertext);
    EXPECT_EQ(base::Bytes(from_text->ciphertext().begin(), from_text->ciphertext().end()), message.ciphertext);
  }
}

}  // namespace
}  // namespace kestrane::session
