// The check of the fuzz targets: a property that must hold for every input. A failed check
// prints what failed and aborts, which libFuzzer and the regression runner both report.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KELVOR_FUZZ_CHECK(condition)                                                     \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
