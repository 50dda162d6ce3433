/*
 * Checks which byte strings are accepted as a store key, and what is derived from a key and an
 * account. The app and user ids give a namespace, and the store key together with that namespace
 * gives a sealing key and a naming key. Derived values are compared with one another: equal inputs
 * must agree, and a change in one input must show.
 */
#include <gtest/gtest.h>

#include "file_store/record_files.h"
#include "file_store/store_key.h"

namespace kestrane::file_store {
namespace {

TEST(StoreKey, RefusesWrongLengthsAndAllZero) {
  struct Case {
    std::size_t length;
    const char* text;
  } cases[] = {{0, "a store key is 32 bytes, got 0"}, {31, "a store key is 32 bytes, got 31"},
               {33, "a store key is 32 bytes, got 33"}};
  for (const auto& c : cases) {
    // Filled with a non-zero byte, so the length is the only thing wrong.
    base::Bytes bytes(c.length, 7);
    auto key = StoreKey::from_slice(bytes);
    ASSERT_FALSE(key) << c.length;
    EXPECT_EQ(key.error().display(), std::string("the configured store key is not usable: ") + c.text);
  }
  base::Bytes zero(32, 0);
  EXPECT_EQ(StoreKey::from_slice(zero).error().display(),
            "the configured store key is not usable: an all-zero store key is an unset buffer, not a key");
  // One non-zero byte at the very end makes the key usable; a check that stopped before the last
  // byte would still refuse it.
  zero.back() = 1;
  EXPECT_TRUE(StoreKey::from_slice(zero));
  EXPECT_EQ(StoreKeyError(StoreKeyError::Kind::SourceFailed, "x").display(), "the store key source failed: x");
}

// "app" with "user" and "ap" with "puser" both join to "appuser", so the last check would fail if
// the two ids were simply run together.
TEST(StoreKey, NamespaceIsStableHexAndOrderSensitive) {
  const auto a = derive_storage_namespace("app", "user");
  // 72 characters are the 8 of "account-" and 64 hex digits.
  EXPECT_EQ(a.size(), 72u);
  EXPECT_TRUE(a.starts_with("account-"));
  EXPECT_TRUE(is_storage_namespace(a));
  EXPECT_EQ(a, derive_storage_namespace("app", "user"));
  EXPECT_NE(a, derive_storage_namespace("user", "app"));
  // The separators are single zero bytes, not length prefixes.
  EXPECT_NE(derive_storage_namespace("ap", "puser"), a);
}

TEST(StoreKey, SubkeysDependOnNamespaceAndLabel) {
  base::Bytes raw(32, 9);
  auto key = *StoreKey::from_slice(raw);
  // `one` and `two` differ only in the user id, and `same` repeats the inputs of `one`. Sealing
  // and naming keys must also differ within one namespace, so neither can stand in for the other.
  auto one = derive_store_keys(key, derive_storage_namespace("a", "b"));
  auto two = derive_store_keys(key, derive_storage_namespace("a", "c"));
  auto same = derive_store_keys(key, derive_storage_namespace("a", "b"));
  auto eq = [](const crypto::Secret32& x, const crypto::Secret32& y) {
    return std::equal(x.data(), x.data() + 32, y.data());
  };
  EXPECT_TRUE(eq(one.sealing, same.sealing));
  EXPECT_FALSE(eq(one.sealing, two.sealing));
  EXPECT_FALSE(eq(one.naming, two.naming));
  EXPECT_FALSE(eq(one.sealing, one.naming));
  EXPECT_EQ(kStoreKeySalt.size(), 41u);
}

TEST(StoreNamespace, Recognition) {
  // Each refused name breaks one rule: an upper-case digit at the right length, one digit too few,
  // one too many, and a prefix of the right length with two letters swapped.
  const std::string hex64(64, 'a');
  EXPECT_TRUE(is_storage_namespace("account-" + hex64));
  EXPECT_FALSE(is_storage_namespace("account-" + std::string(63, 'a') + "A"));
  EXPECT_FALSE(is_storage_namespace("account-" + std::string(63, 'a')));
  EXPECT_FALSE(is_storage_namespace("account-" + std::string(65, 'a')));
  EXPECT_FALSE(is_storage_namespace("acconut-" + hex64));
}

}  // namespace
}  // namespace kestrane::file_store
