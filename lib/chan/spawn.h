#pragma once

// Starting tasks on the loop: a thin layer over co_spawn that never drops
// an escaped exception silently (asio::detached would).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace orvex::chan {

namespace detail {

// Tasks that return nothing and run on the loop's executor type, which is
// nearly every task, start through these two: co_spawn's machinery is then
// built once for them all instead of once per caller and completion handler.
void SpawnTask(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);
void SpawnTask(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
               std::function<void(std::exception_ptr)> onDone);

template <typename T, typename Executor>
inline constexpr bool kLoopTask = std::is_void_v<T> && std::is_same_v<Executor, boost::asio::any_io_executor>;

template <typename ExecutorOrContext>
boost::asio::any_io_executor loopExecutor(ExecutorOrContext& ex) {
  if constexpr (std::is_convertible_v<ExecutorOrContext&, boost::asio::execution_context&>) {
    return ex.get_executor();
  } else {
    return ex;
  }
}

}  // namespace detail

// Starts task on ex (an executor or an io_context). An exception that
// escapes the task is rethrown from the io_context's run().
template <typename ExecutorOrContext, typename T, typename Executor>
void Spawn(ExecutorOrContext&& ex, boost::asio::awaitable<T, Executor> task) {
  if constexpr (detail::kLoopTask<T, Executor>) {
    detail::SpawnTask(detail::loopExecutor(ex), std::move(task));
  } else {
    boost::asio::co_spawn(std::forward<ExecutorOrContext>(ex), std::move(task),
                          [](std::exception_ptr e, auto&&...) {
                            if (e) std::rethrow_exception(e);
                          });
  }
}

// Starts task on ex; when it ends, onDone(std::exception_ptr) runs on the
// loop with the escaped exception, or a null pointer after a normal end.
template <typename ExecutorOrContext, typename T, typename Executor, typename OnDone>
void Spawn(ExecutorOrContext&& ex, boost::asio::awaitable<T, Executor> task, OnDone&& onDone) {
  if constexpr (detail::kLoopTask<T, Executor>) {
    detail::SpawnTask(detail::loopExecutor(ex), std::move(task),
                      std::function<void(std::exception_ptr)>(std::forward<OnDone>(onDone)));
  } else {
    boost::asio::co_spawn(std::forward<ExecutorOrContext>(ex), std::move(task),
                          [h = std::forward<OnDone>(onDone)](std::exception_ptr e, auto&&...) mutable {
                            h(std::move(e));
                          });
  }
}

}  // namespace orvex::chan
