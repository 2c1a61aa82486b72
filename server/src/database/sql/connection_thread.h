// The thread that owns one database connection: every statement of the connection, its
// opening and its closing run there, one after the other. The thread ends by itself once
// finish() was called and the work already posted has run. Thread-safety: executor() and
// finish() may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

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

}  // namespace kelvor::server::database::sql
