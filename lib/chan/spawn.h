#pragma once

// Starting tasks on the loop: a thin layer over co_spawn that never drops
// an escaped exception silently (asio::detached would).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

namespace orvex::chan {

// Starts task on ex (an executor or an io_context). An exception that
// escapes the task is rethrown from the io_context's run().
template <typename ExecutorOrContext, typename T, typename Executor>
void Spawn(ExecutorOrContext&& ex, boost::asio::awaitable<T, Executor> task) {
  boost::asio::co_spawn(std::forward<ExecutorOrContext>(ex), std::move(task),
                        [](std::exception_ptr e, auto&&...) {
                          if (e) std::rethrow_exception(e);
                        });
}

// Starts task on ex; when it ends, onDone(std::exception_ptr) runs on the
// loop with the escaped exception, or a null pointer after a normal end.
template <typename ExecutorOrContext, typename T, typename Executor, typename OnDone>
void Spawn(ExecutorOrContext&& ex, boost::asio::awaitable<T, Executor> task, OnDone&& onDone) {
  boost::asio::co_spawn(std::forward<ExecutorOrContext>(ex), std::move(task),
                        [h = std::forward<OnDone>(onDone)](std::exception_ptr e, auto&&...) mutable {
                          h(std::move(e));
                        });
}

}  // namespace orvex::chan
