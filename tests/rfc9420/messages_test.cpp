// Every structure of the messages vectors decodes and encodes back to the
// same bytes; the envelopes carry the wire format the field names.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls_vectors.h"
#include "rfc9420/framing.h"
#include "rfc9420/tree_node.h"

namespace rfc9420 {
namespace {

using testing::hex;

// Wraps the check for one type in a common function type, so that checks for different structures
// fit in one table. Comparing the re-encoding with the input catches fields that decode but are
// lost or written differently. The reason is written to `why` only on failure.
template <class T>
std::function<bool(ByteView, std::string&)> round_trip() {
  return [](ByteView input, std::string& why) {
    auto decoded = decode<T>(input);
    if (!decoded) {
      why = decoded.error().display();
      return false;
    }
    if (encode(*decoded) != Bytes(input.begin(), input.end())) {
      why = "re-encoding differs";
      return false;
    }
    return true;
  };
}

// The round trip runs first and returns early, so the second decode is known to succeed and can be
// dereferenced without a test. The expected format is captured by value because the closure
// outlives this call.
std::function<bool(ByteView, std::string&)> envelope(WireFormat expected) {
  return [expected](ByteView input, std::string& why) {
    if (!round_trip<MlsMessage>()(input, why)) return false;
    if (decode<MlsMessage>(input)->wire_format() != expected) {
      why = "wrong wire format";
      return false;
    }
    return true;
  };
}

TEST(Messages, VectorsRoundTrip) {
  const std::pair<const char*, std::function<bool(ByteView, std::string&)>> fields[] = {
      {"mls_welcome", envelope(WireFormat::Welcome)},
      {"mls_group_info", envelope(WireFormat::GroupInfo)},
      {"mls_key_package", envelope(WireFormat::KeyPackage)},
      {"ratchet_tree", round_trip<RatchetTreeNodes>()},
      {"group_secrets", round_trip<GroupSecrets>()},
      {"add_proposal", round_trip<Add>()},
      {"update_proposal", round_trip<Update>()},
      {"remove_proposal", round_trip<Remove>()},
      {"pre_shared_key_proposal", round_trip<PreSharedKey>()},
      {"re_init_proposal", round_trip<ReInit>()},
      {"external_init_proposal", round_trip<ExternalInit>()},
      {"group_context_extensions_proposal", round_trip<GroupContextExtensions>()},
      {"commit", round_trip<Commit>()},
      {"public_message_application", envelope(WireFormat::PublicMessage)},
      {"public_message_proposal", envelope(WireFormat::PublicMessage)},
      {"public_message_commit", envelope(WireFormat::PublicMessage)},
      {"private_message", envelope(WireFormat::PrivateMessage)},
  };
  // These vectors carry no cipher suite: the structures are suite-neutral.
  testing::CaseTally tally{"messages"};
  for (const auto& c : testing::load_mls_vectors("messages.json")) {
    // No case is skipped here, so the running count of checked cases is also the index of the case
    // being reported.
    for (const auto& [name, check] : fields) {
      const Bytes input = hex(c[name]);
      std::string why;
      EXPECT_TRUE(check(input, why)) << "case " << tally.checked << " " << name << ": " << why;
    }
    ++tally.checked;
  }
  EXPECT_EQ(tally.checked, 300);
}

// Tries each proper prefix of a valid message, from zero bytes up to one byte short. A decoder
// that took a missing tail for an empty field would accept one of them.
TEST(Messages, TruncationsOfEveryEnvelopeFail) {
  const auto cases = testing::load_mls_vectors("messages.json");
  ASSERT_FALSE(cases.empty());
  for (const char* name : {"mls_welcome", "mls_group_info", "mls_key_package", "private_message",
                           "public_message_commit"}) {
    const Bytes full = hex(cases[0][name]);
    for (std::size_t len = 0; len < full.size(); ++len) {
      EXPECT_FALSE(decode<MlsMessage>(ByteView(full).first(len)).has_value()) << name << " at " << len;
    }
  }
}

TEST(Messages, RefusesUnknownCodePoints) {
  struct Case {
    const char* name;
    Bytes input;
  };
  // The first two bytes are the protocol version and the next two the wire format, high byte
  // first: 00 01 00 06 is version 1 with format 6, one past the last known format.
  const Case cases[] = {
      {"protocol version 2", {0x00, 0x02, 0x00, 0x01}},
      {"wire format 6", {0x00, 0x01, 0x00, 0x06}},
      {"wire format 0", {0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode<MlsMessage>(c.input).has_value()) << c.name;
  }
  // A proposal of an unknown type has no length to skip, so it is refused.
  EXPECT_FALSE(decode<Proposal>(Bytes{0x00, 0x08, 0x00}).has_value());
  // Type zero must be refused as well as types past the known range. Proposal and credential types
  // take two bytes, a sender type only one.
  EXPECT_FALSE(decode<Proposal>(Bytes{0x00, 0x00}).has_value());
  EXPECT_FALSE(decode<Sender>(Bytes{0x05}).has_value());
  EXPECT_FALSE(decode<Credential>(Bytes{0x00, 0x03, 0x00}).has_value());
}

}  // namespace
}  // namespace rfc9420
