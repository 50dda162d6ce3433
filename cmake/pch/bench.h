// Precompiled into every Google Benchmark program when KESTRANE_PCH is on:
// the benchmark library's header and the standard and fmt headers. Nothing
// includes it by hand; a benchmark still includes what it uses.
#pragma once

#include <benchmark/benchmark.h>

#include "library.h"
