/*
 * Drops transfers whose age has passed the window, and for outbound ones also the message links
 * and chunk pumps that refer to them.
 */
#include "protocol/transfer_table.h"

namespace kestrane::protocol {
namespace {

// A record time later than now counts as age 0, where plain unsigned subtraction would wrap and
// expire a new entry.
std::uint64_t transfer_elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

}  // namespace

void TransferTable::expire_inbound_contexts(std::uint64_t now_ns, std::uint64_t window_ns) {
  std::erase_if(inbound_transfer_contexts,
                [&](const auto& c) { return transfer_elapsed(now_ns, c.second.recorded_at_ns) > window_ns; });
}

std::set<std::string> TransferTable::expire_outbound(std::uint64_t now_ns, std::uint64_t window_ns) {
  std::set<std::string> stale;
  for (const auto& [file_id, transfer] : outbound_transfers)
    if (transfer_elapsed(now_ns, transfer.recorded_at_ns) > window_ns) stale.insert(file_id);
  if (stale.empty()) return stale;
  for (const std::string& file_id : stale) outbound_transfers.erase(file_id);
  // Links are keyed by message id, so they are searched by the file id they hold; several messages
  // may point to one file.
  std::erase_if(message_transfers, [&](const auto& link) { return stale.contains(link.second); });
  for (const std::string& file_id : stale) chunk_pumps.erase(file_id);
  return stale;
}

}  // namespace kestrane::protocol
