#pragma once

// The admission checks that keep non-members out: commit leaves before a
// merge, a Welcome's tree before a join, and the verified members of a tree.

#include <string>
#include <utility>
#include <vector>

#include "mls/mls_error.h"
#include "rfc9420/group.h"

namespace kestrane::mls {

MlsResult<void> verify_commit_leaves(const rfc9420::CommitSummary& commit);
MlsResult<void> verify_welcome_tree(const rfc9420::StagedWelcome& welcome);
// (leaf index, identity) of each leaf that proves its identity; the others
// are skipped silently.
std::vector<std::pair<rfc9420::LeafIndex, std::string>> verified_members(
    const std::vector<std::optional<rfc9420::Member>>& leaves);

}  // namespace kestrane::mls
