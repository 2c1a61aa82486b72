// The one place that includes toml++: parse failures are values (TOML_EXCEPTIONS=0 is set for
// the whole build) and the library's asserts are disabled, so no malformed configuration
// can abort the process. Used header-only: the packaged shared library is built with
// exceptions, whose parse result has another shape.
#pragma once

#define TOML_HEADER_ONLY 1

#ifndef TOML_EXCEPTIONS
#define TOML_EXCEPTIONS 0
#endif
#define TOML_ASSERT(expr) ((void)0)
#include <toml++/toml.h>
