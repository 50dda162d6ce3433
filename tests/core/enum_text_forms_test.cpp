/*
 * Pins the JSON spelling of several enums and of base64 fields, for reading and writing. Enum
 * cases go through read_text, which parses one complete text as the requested type, and refusals
 * are compared by message or category where it matters. An enum value may be a string or an object
 * with the name as its single key and null as the value. Null alone is accepted only when the
 * requested type is optional.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/base64_field.h"
#include "core/mls_message_type.h"
#include "core/presence_status.h"
#include "core/transport_error_code.h"
#include "core/transport_type.h"

namespace kestrane::core {
namespace {

// Asking for an optional T tests the nullable form and plain T the required one, through the same
// call.
template <class T>
base::json::Result<T> read_text(const char* text) {
  return base::json::read_whole(text, [](base::json::Reader& r) { return base::json::read<T>(r); });
}

TEST(EnumTextForms, OptionalTransportType) {
  struct Case {
    const char* text;
    // The null row spells out an empty inner optional, because a bare std::nullopt would empty the
    // outer one and mean a refusal.
    std::optional<std::optional<TransportType>> value;  // outer empty: refused
    const char* error;  // checked when set
  };
  const Case cases[] = {
      {R"("ble")", TransportType::Ble, nullptr},
      {R"("\u0062le")", TransportType::Ble, nullptr},
      {R"({"wifiDirect":null})", TransportType::WifiDirect, nullptr},
      {R"(null)", std::optional<TransportType>(), nullptr},
      {R"("BLE")", std::nullopt,
       "unknown variant `BLE`, expected one of `internet`, `ble`, `wifiDirect`, `reticulum`, `nostr`"},
      {R"(" ble")", std::nullopt, nullptr},
      {R"("wifi_direct")", std::nullopt, nullptr},
      {R"("")", std::nullopt, nullptr},
      {R"({"wifiDirect":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"wifiDirect":null,"ble":null})", std::nullopt, nullptr},
      {R"({"wifiDirect":null,})", std::nullopt, nullptr},
      {R"({})", std::nullopt, nullptr},
      {R"({null:null})", std::nullopt, "invalid type: null, expected variant identifier"},
      {R"(1)", std::nullopt, nullptr},
      {R"(nulx)", std::nullopt, nullptr},
      {R"(["ble"])", std::nullopt, nullptr},
      {R"({"ble")", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto v = read_text<std::optional<TransportType>>(c.text);
    if (c.value) {
      ASSERT_TRUE(v) << c.text << ": " << v.error().display();
      EXPECT_EQ(*v, *c.value) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      if (c.error) {
        EXPECT_EQ(v.error().display(), c.error) << c.text;
      }
    }
  }
}

TEST(EnumTextForms, NamesAndRequiredness) {
  EXPECT_EQ(read_text<std::optional<TransportErrorCode>>(R"("TIMEOUT")").value(), TransportErrorCode::Timeout);
  EXPECT_EQ(read_text<std::optional<TransportErrorCode>>("null").value(), std::nullopt);
  EXPECT_EQ(read_text<std::optional<TransportErrorCode>>(R"("Timeout")").error().display(),
            "unknown variant `Timeout`, expected one of `TRANSPORT_UNAVAILABLE`, `PEER_UNREACHABLE`, "
            "`PEER_DISCONNECTED`, `TIMEOUT`, `INTERNAL_ERROR`, `RETRY_EXHAUSTED`");
  EXPECT_EQ(read_text<MlsMessageType>(R"({"Commit":null})").value(), MlsMessageType::Commit);
  EXPECT_FALSE(read_text<MlsMessageType>(R"("commit")"));
  // The same text reads as an empty value for the optional type above; for a required enum it is
  // an error.
  EXPECT_EQ(read_text<MlsMessageType>("null").error().category(), base::json::Error::Category::Syntax);
  EXPECT_EQ(read_text<PresenceStatus>(R"("away")").value(), PresenceStatus::Away);
  EXPECT_EQ(read_text<PresenceStatus>(R"("busy")").error().display(),
            "unknown variant `busy`, expected one of `online`, `away`, `offline`");
  EXPECT_FALSE(read_text<PresenceStatus>(R"("Offline")"));
  EXPECT_EQ(read_text<PresenceStatus>("null").error().category(), base::json::Error::Category::Syntax);
  EXPECT_EQ(base::json::to_json(TransportType::WifiDirect), R"("wifiDirect")");
  EXPECT_EQ(base::json::to_json(TransportErrorCode::RetryExhausted), R"("RETRY_EXHAUSTED")");
}

TEST(EnumTextForms, NestingLimitApplies) {
  // The 127 arrays are opened by hand below, so the object form of the enum is the 128th level and
  // the enum reader itself has to notice the limit.
  std::string deep = std::string(127, '[') + R"({"ble":null})" + std::string(127, ']');
  base::json::Reader r(deep);
  base::json::Result<void> status = {};
  for (int i = 0; i < 127 && status; ++i) {
    status = r.begin_array("a sequence");
    // Steps to the element inside the array just opened; without it the next begin_array would not
    // be looking at the nested bracket.
    if (status) (void)r.next_element();
  }
  ASSERT_TRUE(status);
  auto v = base::json::read<TransportType>(r);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().display().starts_with("recursion limit exceeded"));
}

TEST(Base64Field, StrictReadAndWrite) {
  std::string out;
  base::json::Writer w(out);
  serialize_base64(w, base::Bytes{});
  EXPECT_EQ(out, R"("")");
  // The writer appends to this string, so it is emptied to compare the second value alone.
  out.clear();
  serialize_base64(w, base::to_bytes("foob"));
  EXPECT_EQ(out, R"("Zm9vYg==")");
  // Symbols are reported as decimal character codes with zero-based offsets: the space in "Zm9v
  // Yg==" is 32 at offset 4. In "Zm9vYh==" the 'h' stands for 33, binary 100001, but two padding
  // signs leave only its top two bits in use, so the low 1 is refused; 'g', 100000, is the
  // accepted form. The URL-safe '-' is not in the alphabet.
  const std::pair<const char*, const char*> cases[] = {
      {R"("Zm9vYg")", "Invalid padding"},
      {R"("Zm9vYg====")", "Invalid padding"},
      {R"("Zm9v Yg==")", "Invalid symbol 32, offset 4."},
      {R"("Zm9vYh==")", "Invalid last symbol 104, offset 5."},
      {R"("-_-_")", "Invalid symbol 45, offset 0."},
      {R"(null)", "invalid type: null, expected a base64 string"},
  };
  for (auto [text, error] : cases) {
    base::json::Reader r(text);
    auto v = deserialize_base64(r);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().display(), error) << text;
  }
  base::json::Reader empty(R"("")");
  EXPECT_TRUE(deserialize_base64(empty).value().empty());
}

}  // namespace
}  // namespace kestrane::core
