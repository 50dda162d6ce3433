#pragma once

// Reads the RFC 9420 interoperability vectors in place.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/hex.h"
#include "rfc9420/codec.h"

namespace rfc9420::testing {

inline nlohmann::json load_mls_vectors(const std::string& name) {
  const std::string path = std::string(KESTRANE_VECTORS_DIR) + "/mls/" + name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(in);
}

inline Bytes hex(const nlohmann::json& value) {
  auto bytes = kestrane::base::from_hex(value.get<std::string>());
  EXPECT_TRUE(bytes.has_value()) << "bad hex in vector";
  return bytes ? *bytes : Bytes{};
}

inline Bytes bytes(ByteView view) { return Bytes(view.begin(), view.end()); }

inline std::string to_hex(ByteView bytes) { return kestrane::base::to_hex(bytes); }

// Counts the cases a vector test checked and skipped, and prints the tally.
struct CaseTally {
  std::string name;
  int checked = 0;
  int skipped = 0;
  ~CaseTally() { std::printf("[ vectors  ] %s: %d checked, %d skipped\n", name.c_str(), checked, skipped); }
};

}  // namespace rfc9420::testing
