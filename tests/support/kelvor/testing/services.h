// The test services (a private PostgreSQL and an S3 test server) that scripts/test-services
// starts and announces through KELVOR_TEST_DATABASE_URL and KELVOR_TEST_S3_ENDPOINT.
// Outside CI a test that needs a missing service is skipped with a message; under CI=true it
// fails, so that a run in which a service did not start cannot pass. Thread-safety: reads the
// environment only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace kelvor::testing {

// Whether every test service must be there: CI=true.
inline bool test_services_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace kelvor::testing

// Ends the current test (or its SetUp) for a missing service: skipped with `message`, or
// failed with it under CI=true.
#define KELVOR_SKIP_WITHOUT_TEST_SERVICE(message)                                      \
  do {                                                                                 \
    if (::kelvor::testing::test_services_required()) {                                 \
      GTEST_FAIL() << message << "; under CI=true every test service must be running"; \
    }                                                                                  \
    GTEST_SKIP() << message;                                                           \
  } while (false)
