#pragma once

// The hand-written bodies behind the exports, as the generated scaffolding
// calls them: the error type, the exported objects and the free functions.

#include "ffi/ffi_error.h"
#include "ffi/exported_functions.h"
#include "ffi/data_store_object.h"
#include "ffi/kestrane_handle.h"
#include "ffi/mesh_services.h"
