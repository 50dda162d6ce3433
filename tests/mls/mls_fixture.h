#pragma once

// Installs over in-memory MLS storage that counts writes and bytes and can
// fail the next write of one label.

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "base/fake_env.h"
#include "mls/mls_manager.h"
#include "rfc9420/key_package_validation.h"
#include "testing/memory_stores.h"

namespace kestrane::mls::testing {

class CountingStorage final : public kestrane::testing::MemoryMlsStorage {
 public:
  protocol::MlsStorageResult<void> store(std::string_view label, std::string_view key, base::ByteView value) override {
    if (fail_labels.erase(std::string(label)) || failing_labels.contains(std::string(label))) {
      return std::unexpected(protocol::MlsStorageError(protocol::MlsStorageError::Kind::StoreFailed, "Store failed"));
    }
    ++writes;
    bytes_written += value.size();
    return MemoryMlsStorage::store(label, key, value);
  }
  protocol::MlsStorageResult<std::optional<base::Bytes>> load(std::string_view label, std::string_view key) override {
    ++loads;
    return MemoryMlsStorage::load(label, key);
  }
  protocol::MlsStorageResult<void> remove(std::string_view label, std::string_view key) override {
    if (fail_removes.erase(std::string(label))) {
      return std::unexpected(protocol::MlsStorageError(protocol::MlsStorageError::Kind::DeleteFailed, "Delete failed"));
    }
    ++removes;
    return MemoryMlsStorage::remove(label, key);
  }
  void reset_counts() { writes = loads = removes = 0, bytes_written = 0; }
  std::size_t count(std::string_view label) const {
    std::size_t n = 0;
    for (const auto& [k, v] : records) n += k.first == label;
    return n;
  }

  // The next store (remove) under one of these labels fails once.
  std::set<std::string> fail_labels;
  // Every store under one of these fails while it is listed.
  std::set<std::string> failing_labels;
  std::set<std::string> fail_removes;
  int writes = 0, loads = 0, removes = 0;
  std::size_t bytes_written = 0;
};

struct Install {
  base::FakeEnv env;
  std::shared_ptr<CountingStorage> storage = std::make_shared<CountingStorage>();
  std::unique_ptr<MlsManager> mls;

  explicit Install(std::uint64_t seed) : env(1'700'000'000'000, seed) { restart(); }
  // An install over storage another one wrote, as at its next start.
  Install(std::uint64_t seed, std::shared_ptr<CountingStorage> written) : env(1'700'000'000'000, seed), storage(std::move(written)) {
    restart();
  }
  // A new manager over the same storage, as after a restart.
  void restart() {
    auto created = MlsManager::create(storage, env);
    if (!created) throw std::runtime_error(created.error().display());
    mls = std::move(*created);
  }
  const std::string& id() const { return mls->user_id(); }
  base::Bytes key_package() {
    auto bundle = mls->generate_key_package();
    if (!bundle) throw std::runtime_error(bundle.error().display());
    return bundle->key_package_data;
  }
};

// A key package whose credential claims `claimed` while its leaf is signed
// by another key: the leaf does not prove the identity it claims.
inline base::Bytes unproven_key_package(const std::string& claimed, base::Env& env) {
  const auto& suite = rfc9420::CipherSuite::suite1();
  auto signer = suite.generate_signature_key_pair(rfc9420::Random(env));
  if (!signer) throw std::runtime_error(signer.error().display());
  const std::uint64_t now = static_cast<std::uint64_t>(env.wall_clock_ms()) / 1000;
  rfc9420::KeyPackageOptions options;
  options.lifetime = {now - 3600, now + 86'400};
  auto built = rfc9420::build_key_package(suite, rfc9420::Credential::basic(base::to_bytes(claimed)), *signer,
                                          options, rfc9420::Random(env));
  if (!built) throw std::runtime_error(built.error().display());
  return rfc9420::encode(built->key_package);
}

inline base::ByteView text(std::string_view s) { return base::as_bytes(s); }
inline std::string str(const std::optional<base::Bytes>& b) {
  return b ? std::string(base::as_chars(*b)) : std::string("<none>");
}

}  // namespace kestrane::mls::testing
