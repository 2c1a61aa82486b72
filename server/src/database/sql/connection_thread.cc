#include "database/sql/connection_thread.h"

#include <boost/asio/post.hpp>
#include <exception>

#include "kelvor/core/log.h"

namespace kelvor::server::database::sql {

std::shared_ptr<ConnectionThread> ConnectionThread::start() {
  std::shared_ptr<ConnectionThread> self(new ConnectionThread());
  // The thread keeps the object alive until its loop has ended, so the loop never outlives
  // its context; nothing joins it.
  std::thread thread([self] {
    self->id_.store(std::this_thread::get_id());
    for (;;) {
      try {
        self->context_.run();
        return;
      } catch (const std::exception& e) {
        KELVOR_ERROR("kelvor_server::database", "Connection thread task failed: {}", e.what());
      } catch (...) {
        KELVOR_ERROR("kelvor_server::database", "Connection thread task failed");
      }
    }
  });
  thread.detach();
  return self;
}

void ConnectionThread::finish() {
  if (finished_.exchange(true)) return;
  // The work guard is not safe against concurrent use; posting the reset to the thread
  // itself keeps it to one thread.
  asio::post(context_, [self = shared_from_this()] { self->guard_.reset(); });
}

}  // namespace kelvor::server::database::sql
