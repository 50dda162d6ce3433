#pragma once

// Times a wrapper and the primitive floor it is built on side by side: each
// benchmark iteration runs a batch of one, then a batch of the other, so load
// on the machine falls on both alike. Reports both per-call times and
// `ratio` = floor time / wrapper time (1.0 means the wrapper costs nothing)
// and its inverse `times_floor`.

#include <benchmark/benchmark.h>

#include <chrono>

namespace kestrane::bench {

template <class Wrapper, class Floor>
void floor_ratio(benchmark::State& state, int batch, Wrapper&& wrapper, Floor&& floor) {
  using Clock = std::chrono::steady_clock;
  double wrapper_ns = 0, floor_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) wrapper();
    auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) floor();
    auto t2 = Clock::now();
    wrapper_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    floor_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  double calls = static_cast<double>(state.iterations()) * batch;
  state.counters["wrapper_ns"] = wrapper_ns / calls;
  state.counters["floor_ns"] = floor_ns / calls;
  state.counters["ratio"] = wrapper_ns > 0 ? floor_ns / wrapper_ns : 0;
  state.counters["times_floor"] = floor_ns > 0 ? wrapper_ns / floor_ns : 0;
}

}  // namespace kestrane::bench
