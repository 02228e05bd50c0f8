#pragma once

// The owners are public now (kelto/runtime/gobject_ptr.h); this name stays
// for code that reaches them through the runtime's sources.
#include "../include/kelto/runtime/gobject_ptr.h"
