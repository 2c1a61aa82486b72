// The thread that owns one database connection: every statement of the connection, its
// opening and its closing run there, one after the other. The thread ends by itself once
// finish() was called and the work already posted has run. Thread-safety: executor() and
// finish() may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "kelvor/core/runtime.h"

namespace kelvor::server::database::sql {

namespace asio = boost::asio;

class ConnectionThread : public std::enable_shared_from_this<ConnectionThread> {
 public:
  using Executor = asio::io_context::executor_type;

  // Starts a thread that runs posted work until finish().
  static std::shared_ptr<ConnectionThread> start();

  ConnectionThread(const ConnectionThread&) = delete;
  ConnectionThread& operator=(const ConnectionThread&) = delete;

  Executor executor() { return context_.get_executor(); }
  // Whether the caller runs on this thread.
  bool is_current() const { return std::this_thread::get_id() == id_.load(); }
  // Lets the thread end after the work posted so far (and any it posts itself) has run.
  // Idempotent.
  void finish();

 private:
  ConnectionThread() : context_(1), guard_(asio::make_work_guard(context_)) {}

  asio::io_context context_;
  asio::executor_work_guard<Executor> guard_;
  std::atomic<bool> finished_{false};
  std::atomic<std::thread::id> id_{};
};

// Runs `f` on `thread` and resumes the caller on its own executor with f's result.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_on(std::shared_ptr<ConnectionThread> thread, F f) {
  using R = std::invoke_result_t<F>;
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [](auto handler, F f, ConnectionThread::Executor target, asio::any_io_executor executor) {
        asio::post(target, [f = std::move(f), handler = std::move(handler), executor,
                            outside = kelvor::OutsideWork()]() mutable {
          R result = f();
          asio::post(executor,
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
        });
      },
      asio::use_awaitable, std::move(f), thread->executor(), executor);
}

}  // namespace kelvor::server::database::sql
