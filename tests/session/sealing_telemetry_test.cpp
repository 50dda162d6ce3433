// The sealing road's MLS records pass the telemetry gates: the lowest MLS
// verbosity keeps them all from the pipe, and missing-session records are
// throttled per peer unless the pipe asks for them unthrottled.

#include <gtest/gtest.h>

#include <cstring>

#include "protocol/protocol_fakes.h"
#include "session/sealed_device.h"
#include "session_fixture.h"
#include "telemetry/telemetry_pipe.h"
#include "telemetry/upload_transport.h"
#include "testing/memory_stores.h"

namespace kestrane::session {
namespace {


struct SilentUpload final : telemetry::HttpUploadTransport {
  telemetry::UploadResult send(const telemetry::UploadRequest&) override {
    return telemetry::UploadResponse{204, std::nullopt, ""};
  }
};

// A pipe that uploads nowhere; its worker waits on its own clock, so it
// never moves the node's.
std::shared_ptr<telemetry::TelemetryPipe> quiet_pipe(const std::shared_ptr<base::FakeEnv>& pipe_env,
                                                    telemetry::MlsVerbosity verbosity, bool unthrottled,
                                                    const telemetry::ScrubSecret& secret) {
  telemetry::TelemetryConfig c;
  c.api_key = "key-123";
  c.app_id = "com.example.app";
  c.os = telemetry::TelemetryOs::Android;
  c.os_major = 14;
  c.mls_verbosity = verbosity;
  c.mls_events_unthrottled = unthrottled;
  auto started = telemetry::TelemetryPipe::start(
      c, telemetry::AppState::Foreground, pipe_env, std::nullopt, secret,
      telemetry::UploadService{std::make_shared<SilentUpload>(), "https://ingest.test/v1/events"});
  if (!started) throw std::runtime_error(started.error().display());
  return *started;
}

// A core with MLS, the session layer and a telemetry pipe attached.
struct TelemetryDevice : testing::SealedDevice {
  std::shared_ptr<base::FakeEnv> pipe_env = std::make_shared<base::FakeEnv>();
  std::shared_ptr<telemetry::TelemetryPipe> pipe;

  TelemetryDevice(std::size_t skew, telemetry::MlsVerbosity verbosity, bool unthrottled) : SealedDevice(skew) {
    telemetry::ScrubSecret secret{};
    std::copy(f.core->owners().installation.scrub_secret().begin(), f.core->owners().installation.scrub_secret().end(), secret.begin());
    pipe = quiet_pipe(pipe_env, verbosity, unthrottled, secret);
    if (!f.core->owners().telemetry.attach(pipe, pipe->tap().recorder(), pipe->tap().dispatch())) {
      throw std::runtime_error("attach_telemetry");
    }
    layer->set_telemetry_pipe_source([this] { return pipe; });
  }
  ~TelemetryDevice() {
    f.core->owners().telemetry.detach();
    pipe->shutdown(std::chrono::milliseconds(1'000));
  }
  TelemetryDevice(const TelemetryDevice&) = delete;
  TelemetryDevice& operator=(const TelemetryDevice&) = delete;

  std::size_t missing_session_events() {
    auto g = pipe->shared()->recording.lock();
    std::size_t n = 0;
    for (const auto& q : g->buffer()) n += q.event.kind() == telemetry::WireEventKind::MlsSessionMissing;
    return n;
  }
  // A send to a peer with neither session nor key package.
  void seal_for_stranger(const std::string& peer) {
    auto sealed = layer->seal_for_recipient(peer, "hello", true);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().kind(), protocol::ProtocolError::Kind::SessionNotReady);
  }
};

struct SealingGateCase {
  const char* name;
  telemetry::MlsVerbosity verbosity;
  bool unthrottled;
  // Missing-session records the pipe holds after 11 sends to one stranger in
  // one window, then after one more to another stranger and one more to the
  // first once the window has passed.
  std::size_t after_burst;
  std::size_t after_window;
};

const SealingGateCase kSealingGateCases[] = {
    {"normal verbosity, throttled", telemetry::MlsVerbosity::Normal, false, 10, 12},
    {"verbose, unthrottled", telemetry::MlsVerbosity::Verbose, true, 11, 13},
    {"verbosity off", telemetry::MlsVerbosity::Off, false, 0, 0},
    {"verbosity off, unthrottled", telemetry::MlsVerbosity::Off, true, 0, 0},
};

TEST(SealingTelemetry, MissingSessionRecordsPassTheVerbosityAndThrottleGates) {
  for (const auto& c : kSealingGateCases) {
    SCOPED_TRACE(c.name);
    TelemetryDevice d(0, c.verbosity, c.unthrottled);
    const std::size_t before = d.missing_session_events();
    for (int i = 0; i < 11; ++i) d.seal_for_stranger("stranger-1");
    EXPECT_EQ(d.missing_session_events() - before, c.after_burst);
    d.seal_for_stranger("stranger-2");
    d.f.env->advance_ms(1'000);
    d.seal_for_stranger("stranger-1");
    EXPECT_EQ(d.missing_session_events() - before, c.after_window);
  }
}

// Two devices whose session is confirmed, through the hooks the control
// dispatch calls.
void confirm_between(TelemetryDevice& a, TelemetryDevice& b) {
  ASSERT_TRUE(a.layer->sessions().send_key_package(b.f.core->owners().installation.local_user_id(), false));
  const core::Message* package = nullptr;
  for (const auto& m : a.f.factory.transports->sent)
    if (m.content.starts_with(kKeyPackageMarker)) package = &m;
  ASSERT_NE(package, nullptr);
  testing::deliver_key_package(*b.layer, a.f.core->owners().installation.local_user_id(), package->content.substr(kKeyPackageMarker.size()), true, std::nullopt);
  const core::Message* welcome = nullptr;
  for (const auto& m : b.f.factory.transports->sent)
    if (m.content.starts_with("__MLS_WELCOME__")) welcome = &m;
  ASSERT_NE(welcome, nullptr);
  testing::deliver_welcome(*a.layer, b.f.core->owners().installation.local_user_id(), welcome->content.substr(std::strlen("__MLS_WELCOME__")));
  ASSERT_TRUE(a.layer->session_confirmed(b.f.core->owners().installation.local_user_id()));
}

TEST(SealingTelemetry, EncryptionRecordsAreCountedUnlessVerbosityIsOff) {
  for (auto verbosity : {telemetry::MlsVerbosity::Off, telemetry::MlsVerbosity::Normal}) {
    SCOPED_TRACE(static_cast<int>(verbosity));
    TelemetryDevice a(0, verbosity, false), b(7, verbosity, false);
    confirm_between(a, b);
    for (int i = 0; i < 3; ++i) {
      auto sealed = a.layer->seal_for_recipient(b.f.core->owners().installation.local_user_id(), "hi", true);
      ASSERT_TRUE(sealed) << sealed.error().display();
    }
    auto g = a.pipe->shared()->recording.lock();
    g->emit_session_summary(a.f.env->wall_clock_ms());
    const telemetry::SessionSummary* summary = g->buffer().back().event.get<telemetry::SessionSummary>();
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->mls_encryptions, verbosity == telemetry::MlsVerbosity::Off ? 0u : 3u);
  }
}

// The session layer over the owners alone records what it sealed and what
// it could not.
TEST(SealingTelemetry, EncryptionTelemetryForSealedAndUnsealable) {
  testing::Node a(1), b(2);
  const std::string stranger = testing::Node(3).id();
  auto pipe_env = std::make_shared<base::FakeEnv>();
  const auto pipe = quiet_pipe(pipe_env, telemetry::MlsVerbosity::Normal, false, telemetry::ScrubSecret{});
  b.module->set_telemetry_pipe_source([pipe] { return pipe; });
  // What the pipe holds: missing-session records, and the encryptions a
  // session summary counts.
  const auto held = [&] {
    auto g = pipe->shared()->recording.lock();
    (void)g->emit_session_summary(pipe_env->wall_clock_ms());
    std::pair<std::size_t, std::uint32_t> out{0, 0};
    for (const auto& q : g->buffer()) {
      out.first += q.event.kind() == telemetry::WireEventKind::MlsSessionMissing;
      if (const auto* s = q.event.get<telemetry::SessionSummary>()) out.second += s->mls_encryptions;
    }
    return out;
  };

  EXPECT_FALSE(b.sessions->seal_for_recipient(stranger, "x", true));
  EXPECT_EQ(held(), (std::pair<std::size_t, std::uint32_t>{1, 0}));  // no session with the stranger
  testing::open_session(a, b);
  ASSERT_TRUE(b.sessions->seal_for_recipient(a.id(), "x", true));
  EXPECT_EQ(held(), (std::pair<std::size_t, std::uint32_t>{1, 1}));  // sealed for A
  b.module->set_telemetry_pipe_source(nullptr);
  pipe->shutdown(std::chrono::milliseconds(1'000));
}

}  // namespace
}  // namespace kestrane::session
