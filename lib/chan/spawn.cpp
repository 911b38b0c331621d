/*
 * Holds the co_spawn calls for void tasks on any_io_executor. Without a handler, an escaped
 * exception is rethrown from the completion handler and so leaves run().
 */
#include "lib/chan/spawn.h"

namespace orvex::chan::detail {

namespace {

struct rethrowEscaped {
  void operator()(std::exception_ptr e) const {
    // Null after a normal end.
    if (e) std::rethrow_exception(e);
  }
};

}  // namespace

void SpawnTask(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), rethrowEscaped{});
}

void SpawnTask(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
               std::function<void(std::exception_ptr)> onDone) {
  boost::asio::co_spawn(ex, std::move(task), std::move(onDone));
}

}  // namespace orvex::chan::detail
