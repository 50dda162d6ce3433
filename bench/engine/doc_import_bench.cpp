// Importing a short update and checking out near the latest version, in
// documents whose text carries histories of growing length: the cost
// should follow the change, not the history.

#include <memory>

#include <benchmark/benchmark.h>

#include "base/fake_env.h"
#include "engine/container/richtext/richtext_container_state.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

namespace {

using kestrane::base::Bytes;
using vorn::VornDoc;

kestrane::base::FakeEnv& env() {
  static kestrane::base::FakeEnv e;
  return e;
}

// n characters typed one commit per ten, each at a moving place.
void type_history(VornDoc& doc, std::int64_t n) {
  vorn::TextHandler t = doc.get_text("text");
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint64_t len = t.len_unicode();
    (void)t.insert_unicode(len == 0 ? 0 : (static_cast<std::uint64_t>(i) * 7919) % len, "a");
    if (i % 10 == 9) doc.commit();
  }
  doc.commit();
}

void BM_ImportShortUpdate(benchmark::State& state) {
  VornDoc doc(1, env());
  type_history(doc, state.range(0));
  VornDoc other(2, env());
  (void)other.import(*doc.export_snapshot());
  (void)doc.get_text("text").to_string();
  vorn::TextHandler t = other.get_text("text");
  std::uint64_t at = 0;
  for (auto _ : state) {
    // Another peer types ten characters; the document takes them in.
    state.PauseTiming();
    for (int i = 0; i < 10; ++i) (void)t.insert_unicode(at++ % t.len_unicode(), "b");
    other.commit();
    Bytes update = *other.export_updates(doc.oplog_vv());
    state.ResumeTiming();
    auto r = doc.import(update);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ImportShortUpdate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Back one commit and forward again: each move walks only the ops between
// the two versions.
void BM_CheckoutBackAndForth(benchmark::State& state) {
  VornDoc doc(1, env());
  type_history(doc, state.range(0));
  vorn::Frontiers latest = doc.oplog_frontiers();
  vorn::ID last = *latest.as_single();
  vorn::Frontiers earlier(vorn::ID{last.peer, last.counter - 10});
  (void)doc.checkout(earlier);
  (void)doc.checkout(latest);
  for (auto _ : state) {
    auto back = doc.checkout(earlier);
    auto forth = doc.checkout(latest);
    benchmark::DoNotOptimize(back);
    benchmark::DoNotOptimize(forth);
  }
}
BENCHMARK(BM_CheckoutBackAndForth)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The first move back of a document just loaded from a snapshot (second
// argument 0) or just replayed from its updates (1): the walk covers only
// the ops between the two versions. A loaded document decodes its text on
// first use, which the move pays too; the third argument 1 decodes and
// builds the text's state beforehand, untimed, so that the move stands alone.
void BM_CheckoutFirstBack(benchmark::State& state) {
  VornDoc src(1, env());
  type_history(src, state.range(0));
  const bool replayed = state.range(1) == 1;
  Bytes blob = replayed ? *src.export_updates({}) : *src.export_snapshot();
  vorn::ID last = *src.oplog_frontiers().as_single();
  vorn::Frontiers earlier(vorn::ID{last.peer, last.counter - 10});
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = std::make_unique<VornDoc>(2, env());
    (void)doc->import(blob);
    if (state.range(2) == 1) {
      // The text's state itself, built, not only its value, which a read
      // takes without decoding the state.
      auto st = doc->state().lock();
      auto text = st->store().get_state_mut(doc->get_text("text").idx());
      if (auto* rich = text ? std::get_if<vorn::RichtextContainerState>(*text) : nullptr) rich->materialize();
    }
    state.ResumeTiming();
    auto back = doc->checkout(earlier);
    benchmark::DoNotOptimize(back);
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CheckoutFirstBack)
    ->ArgsProduct({{1000, 10000, 100000}, {0}, {0, 1}})
    ->Args({100000, 1, 0})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

void BM_CheckoutForwardOnly(benchmark::State& state) {
  VornDoc doc(1, env());
  type_history(doc, state.range(0));
  vorn::Frontiers latest = doc.oplog_frontiers();
  vorn::ID last = *latest.as_single();
  vorn::Frontiers earlier(vorn::ID{last.peer, last.counter - 10});
  (void)doc.checkout(earlier);
  for (auto _ : state) {
    state.PauseTiming();
    (void)doc.checkout(earlier);
    state.ResumeTiming();
    auto forth = doc.checkout(latest);
    benchmark::DoNotOptimize(forth);
  }
}
BENCHMARK(BM_CheckoutForwardOnly)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
