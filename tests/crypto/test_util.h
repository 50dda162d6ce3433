/*
 * Hex conversion and vector file reading for the crypto tests, where bad test data is recorded as
 * a test failure at the point of use.
 */
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/hex.h"

namespace kestrane::crypto::testing {

// Returns empty bytes after recording a failure, so the calling test keeps running.
inline base::Bytes unhex(std::string_view text) {
  auto bytes = base::from_hex(text);
  if (!bytes) ADD_FAILURE() << "bad hex in test data: " << text;
  return bytes ? *bytes : base::Bytes{};
}

template <class T>
std::string hex(const T& bytes) {
  return base::to_hex(base::ByteView(bytes.data(), bytes.size()));
}

// Binary mode leaves line endings untouched, so callers must handle carriage returns.
inline std::string read_vector_text(const std::string& relative) {
  std::ifstream in(std::string(KESTRANE_VECTORS_DIR) + "/" + relative, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot open vector file " << relative;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Malformed JSON throws a parse error here.
inline nlohmann::json read_vector_json(const std::string& relative) {
  return nlohmann::json::parse(read_vector_text(relative));
}

}  // namespace kestrane::crypto::testing
