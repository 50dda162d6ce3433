/*
 * Stores one small JSON record per peer with the spacing of its session starts, and reads it back.
 * Loading separates a failed read, which is an error, from having nothing usable, which is an
 * empty optional that the session manager turns into a zero spacing.
 */
#include "session/unreadable_restart_records.h"

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/log.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"

namespace kestrane::session {
namespace {

constexpr const char* kRestartRecordsTarget = "protocol::storage";

// The order matters: the reader below picks the member by its index here, and the names must match
// those written in `persist_restart_spacing`.
constexpr base::json::Field kRestartSpacingFields[] = {{"starts"}, {"next_start_ms"}};
constexpr base::json::RecordLayout kRestartSpacingLayout{"struct RestartSpacing", kRestartSpacingFields};

base::json::Result<RestartSpacing> read_restart_spacing(std::string_view text) {
  return base::json::read_whole(text, [](base::json::Reader& r) -> base::json::Result<RestartSpacing> {
    std::optional<std::uint32_t> starts;
    std::optional<std::int64_t> next;
    auto done = base::json::read_record(r, kRestartSpacingLayout, [&](std::size_t i) -> base::json::Result<void> {
      if (i == 0) return base::json::read_required(r, starts);
      return base::json::read_required(r, next);
    });
    if (!done) return std::unexpected(done.error());
    // Dereferencing both relies on a successful `read_record` having filled them.
    return RestartSpacing{*starts, *next};
  });
}

}  // namespace

std::expected<std::optional<RestartSpacing>, protocol::ProtocolError> load_restart_spacing(
    const persistence::PersistContext& ctx, std::string_view peer) {
  // Without a store, loading reports no record, while persisting fails.
  if (!ctx.state_store) return std::optional<RestartSpacing>{};
  auto read = persistence::load_protocol_state_record(ctx, *ctx.state_store, kSessionRestartsKeyType, peer, nullptr);
  if (!read)
    return std::unexpected(protocol::ProtocolError::internal(
        fmt::format("Failed to load the spacing of session restarts for {}: {}", peer, read.error().display())));
  const auto* found = std::get_if<persistence::ReadFound>(&*read);
  // Any outcome other than a found value counts as no record.
  if (!found) return std::optional<RestartSpacing>{};
  auto spacing = read_restart_spacing(base::as_chars(found->value));
  if (!spacing) {
    KLOG_WARN(kRestartRecordsTarget, "Unreadable spacing of session restarts; counting from none",
              {"peer_id", std::string(peer)}, {"error", spacing.error().display()});
    // An error here would make `know_restart_spacing` refuse on each try, so no question and no
    // start would follow, and it is a start that writes a new record over the bad one.
    return std::optional<RestartSpacing>{};
  }
  return std::optional<RestartSpacing>{*spacing};
}

std::expected<void, protocol::ProtocolError> persist_restart_spacing(const persistence::PersistContext& ctx,
                                                                     std::string_view peer,
                                                                     const RestartSpacing& spacing) {
  if (!ctx.state_store) return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  std::string json;
  base::json::Writer w(json);
  // After a first start at run clock 1,000,000 ms, the record holds `starts` 1 and `next_start_ms`
  // 2,800,000.
  w.begin_object();
  base::json::write_member(w, "starts", spacing.starts);
  base::json::write_member(w, "next_start_ms", spacing.next_start_ms);
  w.end_object();
  auto stored = persistence::persist_protocol_state_record(ctx, *ctx.state_store, kSessionRestartsKeyType, peer,
                                                           base::as_bytes(json));
  // On failure the caller only logs: the spacing in memory still holds for this run, but a later
  // load won't see this start.
  if (!stored)
    return std::unexpected(protocol::ProtocolError::internal(
        fmt::format("Failed to persist the spacing of session restarts for {}: {}", peer, stored.error().display())));
  return {};
}

}  // namespace kestrane::session
