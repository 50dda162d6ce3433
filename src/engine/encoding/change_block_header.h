#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "engine/columnar/serial.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/internal_string.h"
#include "engine/version/frontiers.h"

// The outer record of a change block and its header: peers, change
// boundaries, lamports and dependencies, readable without the ops.

namespace vorn {

struct EncodedBlock {
  std::uint32_t counter_start = 0;
  std::uint32_t counter_len = 0;
  std::uint32_t lamport_start = 0;
  std::uint32_t lamport_len = 0;
  std::uint32_t n_changes = 0;
  kestrane::base::ByteView header;
  kestrane::base::ByteView change_meta;
  kestrane::base::ByteView cids;
  kestrane::base::ByteView keys;
  kestrane::base::ByteView positions;
  kestrane::base::ByteView ops;
  kestrane::base::ByteView delete_id_starts;
  kestrane::base::ByteView values;

  static Serial<EncodedBlock> deserialize(kestrane::base::ByteView bytes);
  void serialize(kestrane::base::Bytes& out) const;
};

struct ChangeBlockHeader {
  std::vector<PeerID> peers;
  std::vector<Counter> counters;  // n_changes + 1 boundaries
  std::vector<Lamport> lamports;
  std::vector<Frontiers> deps;
  PeerID peer = 0;
  std::uint32_t n_changes = 0;
  Counter counter = 0;

  // Filled once on first use and shared by later decodes of the block.
  const std::vector<InternalString>* keys() const;
  const std::vector<ContainerID>* cids() const;
  std::expected<void, VornError> ensure_tables(const EncodedBlock& block) const;

 private:
  mutable std::mutex tables_mu_;
  mutable std::optional<std::vector<InternalString>> keys_;
  mutable std::optional<std::vector<ContainerID>> cids_;
};

inline constexpr const char* kDecodeBlockError = "Decode block error";

std::expected<std::shared_ptr<const ChangeBlockHeader>, VornError> decode_change_block_meta(const EncodedBlock& block);
// The same into a header the caller holds: a decode that keeps no header
// allocates none.
std::expected<void, VornError> decode_change_block_meta_into(const EncodedBlock& block, ChangeBlockHeader& header);
// EncodedBlock::deserialize, then the header.
std::expected<std::shared_ptr<const ChangeBlockHeader>, VornError> decode_block_header(kestrane::base::ByteView bytes);
std::expected<std::vector<InternalString>, VornError> decode_block_keys(kestrane::base::ByteView keys);
std::expected<std::vector<ContainerID>, VornError> decode_block_cids(kestrane::base::ByteView cids,
                                                                     const std::vector<PeerID>& peers,
                                                                     const std::vector<InternalString>& keys);
// The same appended to tables the caller keeps (and empties) between blocks.
std::expected<void, VornError> decode_block_keys_into(kestrane::base::ByteView keys, std::vector<InternalString>& out);
std::expected<void, VornError> decode_block_cids_into(kestrane::base::ByteView cids, const std::vector<PeerID>& peers,
                                                      const std::vector<InternalString>& keys,
                                                      std::vector<ContainerID>& out);
VornError block_error(std::string_view text);

}  // namespace vorn
