/*
 * Checks the byte form of document versions, which map peers to counters, and the operations on
 * it. Expected values are built with the same encoder the tests exercise, so the literal bytes in
 * the first test anchor the rest. The last test ties the form to a real document by comparing a
 * committed delta's end version with its handle's.
 */
#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "data_store/doc_handle.h"
#include "data_store/versions.h"

namespace kestrane::data_store {
namespace {

base::Bytes vv_bytes(std::initializer_list<std::pair<vorn::PeerID, vorn::Counter>> entries) {
  vorn::VersionVector vv;
  for (auto [p, c] : entries) vv.set(p, c);
  return encode_version_vector(vv);
}

TEST(DataVersions, ByteForm) {
  EXPECT_EQ(encode_version_vector({}), base::Bytes({0x00}));
  // Entry count, then peer and counter as varints, the counter zigzagged: 5 becomes 10 (0x0A) and
  // -1 becomes 1. Peer 300 below takes two bytes, 0xAC 0x02.
  EXPECT_EQ(vv_bytes({{1, 5}}), base::Bytes({0x01, 0x01, 0x0A}));
  EXPECT_EQ(vv_bytes({{1, -1}}), base::Bytes({0x01, 0x01, 0x01}));
  // One version, one text, whatever order the peers were met in.
  EXPECT_EQ(vv_bytes({{300, 1}, {2, 4}, {7, 9}}), base::Bytes({0x03, 0x02, 0x08, 0x07, 0x12, 0xAC, 0x02, 0x02}));
  EXPECT_EQ(vv_bytes({{7, 9}, {300, 1}, {2, 4}}), vv_bytes({{2, 4}, {7, 9}, {300, 1}}));
  struct Case {
    base::Bytes input;
    bool ok;
    base::Bytes expected;
  };
  // A count of one with no entry after it fails, as does empty input, while a byte after the last
  // entry is ignored. Peer 7 listed twice, with counters 1 and 2, ends up at 2.
  const Case cases[] = {
      {{0x01, 0x01, 0x0A}, true, vv_bytes({{1, 5}})},
      {{0x01}, false, {}},
      {{0x00, 0xFF}, true, {0x00}},
      {{0x02, 0x07, 0x02, 0x07, 0x04}, true, vv_bytes({{7, 2}})},
      {{}, false, {}},
  };
  for (const auto& c : cases) {
    auto vv = decode_encoded_version(c.input);
    ASSERT_EQ(vv.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(encode_version_vector(*vv), c.expected);
    } else {
      EXPECT_EQ(vv.error().display(), std::string("document data is corrupt: ") + kVersionDecodeText);
    }
  }
}

TEST(DataVersions, MergeAndIncludes) {
  const vorn::PeerID a = 10;
  const vorn::PeerID b = 20;
  struct Case {
    base::Bytes x;
    base::Bytes y;
    bool includes;
  };
  // A counter of 0 asks for nothing, so x includes y without knowing b. The middle rows are
  // concurrent versions: neither includes the other.
  const Case cases[] = {
      {vv_bytes({{a, 5}}), vv_bytes({{a, 5}, {b, 0}}), true},
      {vv_bytes({{a, 5}}), vv_bytes({{b, 1}}), false},
      {vv_bytes({{b, 1}}), vv_bytes({{a, 5}}), false},
      {vv_bytes({{a, 5}, {b, 1}}), vv_bytes({{a, 3}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(*compare_encoded_version_vectors(c.x, c.y), c.includes);
  auto merged = merge_encoded_version_vectors(vv_bytes({{a, 3}}), vv_bytes({{a, 5}, {b, 1}}));
  ASSERT_TRUE(merged);
  // Inclusion both ways means the two versions are equal.
  EXPECT_TRUE(*compare_encoded_version_vectors(*merged, vv_bytes({{a, 5}, {b, 1}})));
  EXPECT_TRUE(*compare_encoded_version_vectors(vv_bytes({{a, 5}, {b, 1}}), *merged));
  EXPECT_FALSE(merge_encoded_version_vectors(base::Bytes{0x01}, vv_bytes({})));
  EXPECT_FALSE(validate_encoded_version(base::Bytes{0x01}));
}

TEST(DataVersions, BlobEndVersion) {
  base::FakeEnv env;
  DocHandle h(env, 7);
  ASSERT_TRUE(h.text_insert("t", 0, "abc"));
  auto delta = h.commit();
  ASSERT_TRUE(delta && *delta);
  auto end = blob_end_version((*delta)->bytes);
  ASSERT_TRUE(end);
  EXPECT_TRUE(*compare_encoded_version_vectors(*end, h.encoded_version()));
  EXPECT_TRUE(*compare_encoded_version_vectors(h.encoded_version(), *end));
  base::Bytes damaged = (*delta)->bytes;
  damaged.back() ^= 0x40;
  EXPECT_EQ(blob_end_version(damaged).error().kind(), DataError::Kind::Corrupt);
}

}  // namespace
}  // namespace kestrane::data_store
