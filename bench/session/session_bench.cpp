// The session layer's costs: the frames from a first key package to a
// confirmed session, a sealed one-to-one message received beside the same
// carrier with plaintext in it, and a pending-session queue insert.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "session/encrypted_payload.h"
#include "session/session_fixture.h"

namespace kestrane::session {
namespace {

using testing::Node;

double percentile(const std::vector<double>& v, double p) {
  std::vector<double> s(v);
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<std::size_t>(p * static_cast<double>(s.size())))];
}

void with_percentiles(benchmark::internal::Benchmark* b) {
  b->Repetitions(12)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); });
}

// Key package out, key package and Welcome back, the first message decrypted:
// the frames that cross the link and the process ticks spent (none: every
// step runs in the handler of the frame before it).
void BM_KeyPackageToConfirmedSession(benchmark::State& state) {
  std::size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Node a(1), b(2);
    state.ResumeTiming();
    (void)a.sessions->send_key_package(b.id(), false);
    b.sessions->handle_key_package(a.id(), a.sent_with(kKeyPackageMarker).at(0), true, false, 0);
    a.sessions->handle_session_welcome(b.id(), b.sent_with("__MLS_WELCOME__").at(0));
    auto hello = a.mls->encrypt_for_session(b.id(), base::as_bytes(std::string_view("hi"))).value();
    (void)b.sessions->mls_decrypt_from_user(hello);
    frames = a.sent.size() + b.sent.size() + 1;
    benchmark::DoNotOptimize(b.est().is_confirmed(a.id()));
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["ticks"] = 0;
}
BENCHMARK(BM_KeyPackageToConfirmedSession)->Unit(benchmark::kMillisecond);

struct SessionPair {
  Node a{1}, b{2};
  core::Message frame;
  SessionPair() : frame(core::testing::blank_message(base::Uuid::new_v4(b.env), core::testing::user(a.id()),
                                                     core::testing::user(b.id()), core::testing::app("chat"))) {
    (void)b.sessions->mls_import_key_package(a.id(), a.key_package());
    auto welcome = b.sessions->mls_create_session(a.id()).value();
    (void)a.sessions->mls_join_session(welcome);
  }
};

// A sealed message: encrypted by the sender, received through the handler.
void BM_SealedMessage(benchmark::State& state) {
  SessionPair p;
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto m = p.a.mls->encrypt_for_session(p.b.id(), base::as_bytes(body)).value();
    auto got = p.b.sessions->handle_encrypted_message(p.a.id(), write_encrypted_message_json(m), p.frame, std::nullopt);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SealedMessage)->Arg(256)->Arg(65'536)->Apply(with_percentiles);

// The same carrier with the plaintext where the ciphertext goes: written and
// read back, no cryptography.
void BM_PlaintextMessage(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  mls::EncryptedMessage m{"session:a:b", core::MlsMessageType::Application, 1, base::to_bytes(body), "a", 0};
  for (auto _ : state) {
    auto got = read_encrypted_message_json(write_encrypted_message_json(m));
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PlaintextMessage)->Arg(256)->Arg(65'536)->Apply(with_percentiles);

// One insert into a queue already holding `range(0)` entries over 64
// recipients; at 4,096 the insert evicts the oldest.
void BM_PendingQueueInsert(benchmark::State& state) {
  Node n(1);
  n.ctx.state_store = nullptr;
  auto& q = n.queue();
  core::PendingMessage m;
  m.content = "queued";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    n.env.advance_ms(1);
    (void)q.queue("peer-" + std::to_string(i % 64), m, "bench");
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    n.env.advance_ms(1);
    auto id = q.queue("peer-" + std::to_string(i++ % 64), m, "bench");
    benchmark::DoNotOptimize(id);
    state.PauseTiming();
    if (q.size() > static_cast<std::size_t>(state.range(0))) (void)q.evict_oldest();
    n.events().clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PendingQueueInsert)->Arg(64)->Arg(4'096);

}  // namespace
}  // namespace kestrane::session
