#pragma once

// The one read path of protocol-state records: size caps, opening of the
// sealed categories, and deletion of records that can never be read again,
// within a restore step's share of the launch delete budget.

#include <cstdint>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "persistence/persist_context.h"

namespace kestrane::persistence {

inline constexpr std::uint64_t kLaunchDeleteBudget = 512;

// One restore step's share of a launch-wide delete counter.
struct DeleteBudget {
  std::uint64_t share = 0;
  std::uint64_t spent = 0;
  std::uint64_t attempted = 0;
  std::uint64_t* remaining = nullptr;
  bool exhausted = false;
  bool enforce = true;

  // A fresh share of `counter`: its value now, enforcing.
  static DeleteBudget from_counter(std::uint64_t& counter);
  // Whether a deletion may be made now; no budget always grants.
  static bool try_spend(DeleteBudget* budget);
};

struct ReadFound {
  base::Bytes value;
};
struct ReadAbsent {};
struct ReadDropped {};
struct ReadSkipped {};
using ReadOutcome = std::variant<ReadFound, ReadAbsent, ReadDropped, ReadSkipped>;

protocol::StateResult<ReadOutcome> load_protocol_state_record(const PersistContext& ctx,
                                                              protocol::ProtocolStateStorageProvider& store,
                                                              std::string_view key_type, std::string_view key_id,
                                                              DeleteBudget* budget);

}  // namespace kestrane::persistence
