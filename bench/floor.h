#pragma once

// Times a wrapper and the primitive floor it is built on side by side: each
// benchmark iteration runs a batch of one, then a batch of the other, so load
// on the machine falls on both alike. Reports both per-call times and
// `ratio` = floor time / wrapper time (1.0 means the wrapper costs nothing)
// and its inverse `times_floor`. `cpu_floor_ratio` times both in the
// process's CPU time (user and kernel, every thread) instead of the wall
// clock, for a wrapper whose waits are not its cost.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>

namespace kestrane::bench {

struct ProcessCpuClock {
  static double now_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
  }
};

struct WallClock {
  static double now_ns() {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};

template <class Clock, class Wrapper, class Floor>
void floor_ratio_on(benchmark::State& state, int batch, Wrapper&& wrapper, Floor&& floor) {
  double wrapper_ns = 0, floor_ns = 0;
  for (auto _ : state) {
    const double t0 = Clock::now_ns();
    for (int i = 0; i < batch; ++i) wrapper();
    const double t1 = Clock::now_ns();
    for (int i = 0; i < batch; ++i) floor();
    const double t2 = Clock::now_ns();
    wrapper_ns += t1 - t0;
    floor_ns += t2 - t1;
  }
  double calls = static_cast<double>(state.iterations()) * batch;
  state.counters["wrapper_ns"] = wrapper_ns / calls;
  state.counters["floor_ns"] = floor_ns / calls;
  state.counters["ratio"] = wrapper_ns > 0 ? floor_ns / wrapper_ns : 0;
  state.counters["times_floor"] = floor_ns > 0 ? wrapper_ns / floor_ns : 0;
}

template <class Wrapper, class Floor>
void floor_ratio(benchmark::State& state, int batch, Wrapper&& wrapper, Floor&& floor) {
  floor_ratio_on<WallClock>(state, batch, wrapper, floor);
}

template <class Wrapper, class Floor>
void cpu_floor_ratio(benchmark::State& state, int batch, Wrapper&& wrapper, Floor&& floor) {
  floor_ratio_on<ProcessCpuClock>(state, batch, wrapper, floor);
}

}  // namespace kestrane::bench
