// One launch of an install over sealed file stores, for the restart test:
// `restart_helper first|again <mls_root> <state_root>`. "first" builds up
// durable state (identity, key packages, a session, a blocked user, an
// outbox entry, a message queued for a session, the deduplicator's seen set,
// the Lamport clock, telemetry batches) and stops
// and closes; "again" only comes back. Each prints what it finds, one
// `name=values` line per family.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/message_builder.h"
#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"
#include "mls/mls_manager.h"
#include "persistence/blocked_user_records.h"
#include "persistence/outbox_records.h"
#include "persistence/single_value_records.h"
#include "protocol/state_restore.h"
#include "testing/memory_stores.h"

namespace {

using namespace kestrane;

int fail(const std::string& what) {
  std::fprintf(stderr, "restart_helper: %s\n", what.c_str());
  return 3;
}

std::string joined(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

ffi::FfiTelemetryConfig telemetry_config() {
  ffi::FfiTelemetryConfig c;
  c.api_key = "restart-test";
  c.app_id = "com.example.app";
  c.os = ffi::TelemetryOs::Linux;
  c.os_major = 6;
  return c;
}

std::vector<std::string> telemetry_batches(protocol::ProtocolCore& core) {
  auto listed = core.owners().installation.protocol_state_store()->list_keys("telemetry_batch");
  return listed ? *listed : std::vector<std::string>{"<list failed>"};
}

// Builds the durable state a real run would leave behind.
int build_up(ffi::Kestrane& h) {
  auto inner = h.lock_inner_recovering();
  protocol::ProtocolCore& core = inner->core();
  {
  auto guard = core.owners().installation.lock_mls();
  if (!guard) return fail("no MLS manager");
  auto* mls = (**guard).get();
  if (!mls || !mls->generate_key_package()) return fail("no key package");
  // A peer in this process only: its key package opens a session.
  auto peer_env = base::system_env();
  auto peer = mls::MlsManager::create(std::make_shared<testing::MemoryMlsStorage>(), *peer_env);
  if (!peer) return fail("no peer");
  auto peer_package = (*peer)->generate_key_package();
  if (!peer_package) return fail("no peer key package");
  if (!mls->import_contact_key_package((*peer)->user_id(), peer_package->key_package_data))
    return fail("import refused");
  if (auto sent = mls->encrypt_for_user((*peer)->user_id(), base::as_bytes(std::string_view("hello"))); !sent)
    return fail("encrypt: " + sent.error().display());
  }

  const auto ctx = core.owners().installation.persist_context_with_secure_store();
  core.owners().peers.block("mallory");
  if (!persistence::persist_blocked_user(ctx, "mallory")) return fail("block not stored");
  // Written by the core itself: the seen set when the handle stops, the
  // outbox entry when it is admitted, the clock every 64 ticks and on stop.
  if (core.owners().seen.filter().check_and_record_inbound("seen-before-restart")) core.owners().seen.note_change();
  core::MessageBuilder b(core::UserId::parse(core.owners().installation.local_user_id()).value(), core::UserId::parse("bob").value(),
                         core::AppId::parse("com.example.app").value());
  core::Message m = std::move(b).build(core.owners().env);
  m.requires_ack = true;
  core.owners().send_road.enforce_outbox_capacity(m);
  for (int i = 0; i < 100; ++i) core.owners().messages.tick_lamport();
  // A message queued for a session, stored by the queue itself.
  core::PendingMessage queued;
  queued.content = "waiting";
  queued.message_id = base::Uuid::new_v4(core.owners().env);
  queued.queued_at = base::UtcDateTime::from_unix_ms(core.owners().env.wall_clock_ms());
  if (!core.owners().send_road.pending_sessions().queue("carol", queued, "restart_test"))
    return fail("pending message not queued");
  auto stored = core.owners().installation.protocol_state_store()->load("pending_message_entries", core::display_message_id(queued.message_id));
  if (!stored || !*stored) return fail("pending message not stored");
  return 0;
}

int report(ffi::Kestrane& h, const std::string& batches) {
  auto inner = h.lock_inner_recovering();
  protocol::ProtocolCore& core = inner->core();
  auto guard = core.owners().installation.lock_mls();
  if (!guard) return fail("no MLS manager");
  auto* mls = (**guard).get();
  if (!mls) return fail("not the MLS layer's manager");
  auto packages = mls->pending_key_packages();
  auto sessions = mls->list_session_peers();
  if (!packages || !sessions) return fail("MLS store unreadable");
  std::vector<std::string> package_ids;
  for (const auto& p : *packages) package_ids.push_back(p.package_id);
  std::vector<std::string> blocked(core.owners().peers.blocked_users().begin(),
                                   core.owners().peers.blocked_users().end());
  std::vector<std::string> outbox;
  // Probes are never stored: one goes out once a queued message makes the
  // session layer look at its unconfirmed sessions.
  for (const auto& [id, e] : core.owners().send_road.outbox().outbox())
    if (!e.message.content.starts_with(persistence::kConfirmProbeMarker)) outbox.push_back(core::display_message_id(id));
  std::vector<std::string> pending;
  for (const auto& [peer, list] : core.owners().send_road.pending_sessions().lists())
    for (const auto& q : list) pending.push_back(peer + ":" + core::display_message_id(q.message_id));
  std::printf("seen=%s\n", core.owners().seen.filter().contains("seen-before-restart") ? "yes" : "no");
  std::printf("lamport=%llu\npending=%s\n", static_cast<unsigned long long>(core.owners().messages.lamport_clock()),
              joined(pending).c_str());
  std::printf("address=%s\nkey_packages=%s\nsessions=%s\nblocked=%s\noutbox=%s\ntelemetry_batches=%s\n",
              core.owners().installation.local_user_id().c_str(), joined(package_ids).c_str(), joined(*sessions).c_str(),
              joined(blocked).c_str(), joined(outbox).c_str(), batches.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: restart_helper first|again <mls_root> <state_root>");
  const std::string phase = argv[1];
  auto made = ffi::Kestrane::construct_new(ffi::testing::valid_config());
  if (!made) return fail(made.error().display());
  ffi::Kestrane& h = **made;
  if (auto up = h.initialize_mls_with_file_stores(argv[2], argv[3], base::Bytes(32, 0x5A)); !up)
    return fail(up.error().display());
  std::string batches;
  if (phase == "first") {
    if (int r = build_up(h); r != 0) return r;
    if (!h.enable_telemetry(telemetry_config(), ffi::AppState::Foreground)) return fail("telemetry refused");
    if (!h.start()) return fail("start refused");
    // Link changes the core reports, and so records.
    for (bool up : {true, false, true}) (void)h.internet_status_changed(up);
    (void)h.process();
    h.flush_telemetry_blocking(5000);
    if (!h.stop()) return fail("stop refused");
    // Disabling writes the last batch; what is on disk then is what a new
    // process must find.
    if (!h.disable_telemetry()) return fail("disable refused");
    batches = joined(telemetry_batches(h.lock_inner_recovering()->core()));
    if (batches.empty()) return fail("no telemetry batch was written");
  } else {
    batches = joined(telemetry_batches(h.lock_inner_recovering()->core()));
  }
  if (int r = report(h, batches); r != 0) return r;
  std::fflush(stdout);
  if (!h.close_file_stores()) return fail("close refused");
  return 0;
}
