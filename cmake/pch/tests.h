// Precompiled into every test binary when KESTRANE_PCH is on: GoogleTest and
// the standard headers nearly every test file reaches. Nothing includes it by
// hand; a test file still includes what it uses.
#pragma once

#include <gtest/gtest.h>

#include "library.h"
