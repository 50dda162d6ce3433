#pragma once

// What the attack tables share: handles that are fed only through their
// exported calls, frames taken off the link and crafted ones fed back, and
// the signing and MLS manager an attacker's own stack offers.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/env.h"
#include "base/uuid.h"
#include "core/message.h"
#include "core/wire.h"
#include "ffi/kestrane_handle.h"
#include "mls/mls_manager.h"
#include "protocol/control_signing.h"

namespace kestrane::ffi::testing {

struct AttackParty {
  std::optional<ObjectRef<Kestrane>> handle;
  std::string addr;
  Kestrane& operator*() { return **handle; }
  Kestrane* operator->() { return handle->get(); }
};

// A frame as a carrier took it off the link, in either of its encodings.
inline core::Message decode_attack_frame(const base::Bytes& data) {
  if (!data.empty() && data.front() == core::kWireV1Marker) {
    auto m = core::decode_wire_v1(data);
    if (!m) throw std::runtime_error("undecodable wire frame");
    return std::move(*m);
  }
  auto m = core::Message::from_json(base::as_chars(data));
  if (!m) throw std::runtime_error("undecodable JSON frame");
  return std::move(*m);
}

// A message from `sender` to `recipient` as a host would carry it, every
// other field plausible.
inline core::Message attack_message(const std::string& sender, const std::string& recipient,
                                    core::MessagePriority priority, std::string content, base::Env& env) {
  return core::Message{base::Uuid::new_v4(env),
                       core::UserId::parse(sender).value(),
                       core::UserId::parse(recipient).value(),
                       core::AppId::parse("com.example.chat").value(),
                       priority,
                       8,
                       0,
                       env.wall_clock_ms(),
                       0,
                       core::ContentType::Text,
                       std::move(content),
                       std::nullopt,
                       std::nullopt,
                       {},
                       true,
                       std::nullopt,
                       std::nullopt,
                       std::nullopt,
                       std::nullopt,
                       false,
                       std::nullopt};
}

// The calls every attack scene makes on its parties.
class AttackHandles {
 public:
  // Delivers a crafted frame to `to` as if its host had received it from `transport_peer`.
  void feed(AttackParty& to, const std::string& transport_peer, const core::Message& m) {
    if (!to->internet_message_received(transport_peer, base::as_bytes(m.to_json())))
      throw std::runtime_error("feed refused");
  }
  // Signs `m` under `signer`'s identity key through its public calls, as the
  // control signing does (the form that covers the timestamp).
  void sign_as(AttackParty& signer, core::Message& m) {
    m.metadata.erase(std::string(protocol::kCtrlSigKey));
    m.metadata.erase(std::string(protocol::kCtrlPkKey));
    auto bytes = protocol::control_signing_bytes_v2(m).value();
    m.metadata[protocol::kCtrlSigKey] = base::base64_encode(signer->sign_data(bytes).value());
    m.metadata[protocol::kCtrlPkKey] = base::base64_encode(signer->get_identity_public_key().value());
  }
  // Runs `call` on the party's own MLS manager, as an attacker's stack would.
  template <class Call>
  auto on_manager(AttackParty& p, Call call) {
    auto inner = p->lock_inner_recovering();
    auto guard = inner->owners().installation.lock_mls();
    if (!guard) throw std::runtime_error("no MLS manager");
    auto* manager = (**guard).get();
    if (!manager) throw std::runtime_error("not the MLS layer's manager");
    return call(*manager);
  }
  // One fresh key package of the party, as it publishes them.
  base::Bytes key_package_of(AttackParty& p) {
    auto kp = p->mls_generate_key_package();
    if (!kp) throw std::runtime_error("mls_generate_key_package");
    return kp->key_package_data;
  }
  // Every event the party's host has been handed since the last drain.
  std::string drain(AttackParty& p) {
    std::string all;
    while (auto e = p->poll_event()) all += *e + "\n";
    return all;
  }

  base::Env& env() { return env_; }

 protected:
  base::SystemEnv env_;
};

}  // namespace kestrane::ffi::testing
