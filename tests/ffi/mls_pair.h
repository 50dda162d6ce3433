#pragma once

// Two MLS handles, Alice and Bob, over their Internet feeds on one test
// clock, the host carrying every frame between them: the delivery tests'
// scene. Bob's frames are lost while he is away; `take` takes frames off
// the link, neither confirmed sent nor delivered.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/env.h"
#include "base/fake_env.h"
#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"

namespace kestrane::ffi::testing {

struct MlsPairParty {
  std::optional<ObjectRef<Kestrane>> handle;
  std::string addr;
  std::string events;  // every event its host was handed, a line each
  Kestrane* operator->() { return handle->get(); }
};

struct MlsPair {
  // Sealed and required, key packages exchanged, sends queued until their session.
  static FfiConfig config(const std::string& name) {
    FfiConfig c = valid_config();
    c.user_id = name;
    c.encryption_enabled = true;
    c.require_encryption = true;
    c.proactive_key_exchange = true;
    c.queue_until_session = true;
    return c;
  }
  void open(MlsPairParty& p, const FfiConfig& c, const std::string& dir, std::shared_ptr<base::Env> env) {
    auto started = start_mls_handle(c, dir, std::move(env));
    p.addr = std::move(started.address);
    p.handle.emplace(std::move(started.handle));
  }
  // Alice shows herself and sets up the session; both sides confirm it.
  void confirm_session() {
    if (!alice->send_presence_update(bob.addr, PresenceStatus::Online)) throw std::runtime_error("presence");
    settle();
    if (!alice->establish_secure_session(bob.addr)) throw std::runtime_error("establish_secure_session");
    settle();
    if (alice->get_establishment_state(bob.addr).value() != SessionReadiness::SessionConfirmed)
      throw std::runtime_error("no session");
  }
  static void drain(MlsPairParty& p) {
    while (auto e = p->poll_event()) p.events += *e + "\n";
  }
  void settle() {
    for (int round = 0; round < 8; ++round) {
      std::size_t moved = 0;
      for (MlsPairParty* from : {&alice, &bob}) {
        MlsPairParty& to = from == &alice ? bob : alice;
        while (auto frame = (*from)->internet_get_next_message()) {
          ++moved;
          if (take && take(*frame)) continue;
          (*from)->internet_confirm_sent(frame->message_id);
          if (!bob_away) (void)to->internet_message_received(from->addr, frame->data);
        }
      }
      if (moved == 0) return;
    }
  }
  // Both tick, the frames move and the events are read; then the clock moves on.
  void step(std::int64_t ms) {
    (void)alice->process();
    (void)bob->process();
    settle();
    drain(alice);
    drain(bob);
    clock->advance_ms(ms);
  }

  std::shared_ptr<base::FakeEnv> clock = std::make_shared<base::FakeEnv>();
  MlsPairParty alice, bob;
  bool bob_away = false;
  std::function<bool(const InternetOutboundFrame&)> take;
};

}  // namespace kestrane::ffi::testing
