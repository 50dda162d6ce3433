#pragma once

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace kestrane::base::json {

// Copies one JSON value of any kind from the reader to the writer in compact
// form; numbers are written back in their shortest spelling.
Result<void> copy_value(Reader& r, Writer& w);

}  // namespace kestrane::base::json
