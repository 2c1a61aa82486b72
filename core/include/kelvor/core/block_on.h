// block_on: runs an awaitable to its end on a private io_context and returns its result.
// For tests and one-shot tools that have no runtime of their own; never call it on an I/O
// thread. Thread-safety: each call owns its context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <utility>

#include "kelvor/core/runtime.h"

namespace kelvor {

namespace internal {

template <class T>
boost::asio::awaitable<void> store_result(
    boost::asio::awaitable<T> task, std::optional<T>* out,
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type>* guard) {
  out->emplace(co_await std::move(task));
  guard->reset();
}

}  // namespace internal

// The work guard keeps the context running while the task waits on blocking-pool jobs. The
// awaitable runs as a task of its own (see task_executor), as it would in the server.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  auto guard = boost::asio::make_work_guard(context);
  std::optional<T> out;
  boost::asio::co_spawn(task_executor(context.get_executor()),
                        internal::store_result(std::move(task), &out, &guard),
                        boost::asio::detached);
  context.run();
  return std::move(*out);
}

}  // namespace kelvor
