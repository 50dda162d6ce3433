#pragma once

// Ties a state directory to the MLS directory beside which it was written,
// and, where the pairing ids do not prove it, samples sealed state records
// under the record key the MLS store holds.

#include <cstdint>
#include <expected>

#include "file_store/file_store_error.h"
#include "file_store/mls_file_store.h"
#include "file_store/state_file_store.h"

namespace kestrane::file_store {

inline constexpr const char* kPairLogTarget = "kestrane::file_store::pair";

enum class RecordKeyVerdict : std::uint8_t { NothingSampled = 0, Opens = 1, NoneOpens = 2, KeyDamaged = 3 };

// The pairing id both directories hold once it returns.
std::expected<PairId, FileStoreError> ensure_store_pairing(MlsFileStore& mls, StateFileStore& state, const PairRead& pair);
std::expected<RecordKeyVerdict, FileStoreError> check_state_pairing(MlsFileStore& mls, StateFileStore& state,
                                                                    const PairRead& pair);
std::expected<RecordKeyVerdict, FileStoreError> sample_state_records(StateFileStore& state, MlsFileStore& mls);
std::expected<void, FileStoreError> settle_pairing_verdict(RecordKeyVerdict verdict, const fs::path& state_dir,
                                                           const fs::path& mls_root);

}  // namespace kestrane::file_store
