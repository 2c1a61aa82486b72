#pragma once

// Helpers shared by the HTTP/1.1 and HTTP/2 server tests.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace kelvor::server::http::test_support {

// Sets its flag when destroyed: shows that a handler's frame went away.
struct FrameGuard {
  std::shared_ptr<std::atomic<bool>> destroyed;
  ~FrameGuard() { destroyed->store(true); }
};

// Waits until `flag` is set; false when `limit` passes first.
inline bool wait_for(const std::atomic<bool>& flag,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kelvor::server::http::test_support
