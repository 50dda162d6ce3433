#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "engine/arena/engine_arena.h"
#include "engine/change/change.h"
#include "engine/common/error.h"
#include "engine/encoding/change_block_header.h"
#include "engine/encoding/value_register.h"

namespace vorn {

// One block of consecutive changes of one peer (at least one change).
kestrane::base::Bytes encode_block(std::span<const Change> changes, const EngineArena& arena);

// The header and change_meta bytes of a block; registers dependency peers.
std::pair<kestrane::base::Bytes, kestrane::base::Bytes> encode_change_block_meta(std::span<const Change> changes,
                                                                                  PeerID block_peer,
                                                                                  ValueRegister<PeerID>& peers);

// Whether a change with this timestamp can follow `prev` (and `prev_prev`,
// when the block holds two or more) in the block's timestamp column.
bool timestamp_fits_block(std::optional<std::int64_t> prev_prev, std::int64_t prev, std::int64_t next);

// Every change of a block, its containers, text and values registered in
// the arena. `header` may be the block's already decoded header.
std::expected<std::vector<Change>, VornError> decode_change_block(kestrane::base::ByteView bytes,
                                                                  std::shared_ptr<const ChangeBlockHeader> header,
                                                                  EngineArena& arena);
// The same, the changes appended to `out` (left as it was on an error);
// `held` as decode_updates takes it.
std::expected<void, VornError> decode_change_block_into(kestrane::base::ByteView bytes,
                                                        std::shared_ptr<const ChangeBlockHeader> header,
                                                        EngineArena& arena, std::vector<Change>& out,
                                                        const ReentrantLock::Hold* held = nullptr);
// A block of one change of one text edit, or of a few edits to one text,
// in the forms the encoder writes, read in one pass; nothing for any other
// block, damaged ones included, before the arena is touched.
// decode_change_block tries it first.
std::optional<std::vector<Change>> decode_one_text_change(const EncodedBlock& block, EngineArena& arena);
// The same read of a block in the plain form, the changes appended to `out`
// as decode_change_block_into appends them, or with `refill` written over
// out's one change (kept, moved from, by the op log); false, with nothing
// touched, for any other block.
bool decode_plain_one_text_change(kestrane::base::ByteView bytes, EngineArena& arena, std::vector<Change>& out,
                                  const ReentrantLock::Hold* held = nullptr, bool refill = false);
// decode_change_block without that one-pass read: what the read must match,
// for the tests and the fuzz target that compare the two.
std::expected<std::vector<Change>, VornError> decode_change_block_general(kestrane::base::ByteView bytes,
                                                                          std::shared_ptr<const ChangeBlockHeader> header,
                                                                          EngineArena& arena);

}  // namespace vorn
