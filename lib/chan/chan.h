#pragma once

// Unbuffered channels and select for tasks on the loop.
//
// A Chan<T> is a cheap handle; copies share one channel. A send completes
// only when a receiver has taken the value. Close wakes every waiter:
// pending and later receives return std::nullopt, pending and later sends
// return false (the value is not delivered). Select waits on any mix of
// sends and receives and takes exactly one ready case.
//
// Loop-confined: a channel and all tasks using it run on one thread.
//
// Cancellation: a Send, Recv or Select cancelled through its cancellation
// slot (for example the losing side of `||`) while it waits throws
// boost::system::system_error(operation_aborted); nothing was taken from
// it or given to it, and its channels stay fully usable. If the operation
// had already been completed when the cancellation arrived, it returns its
// result as usual, so a value is never lost.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/chan/waiter.h"

namespace orvex::chan {

template <typename T>
class Chan;

namespace detail {

template <typename T>
struct ChanState {
  EntryList senders;    // Entry::data points at the T offered
  EntryList receivers;  // Entry::data points at a std::optional<T> to fill
  bool closed = false;

  ChanState() = default;
  ChanState(const ChanState&) = delete;
  ChanState& operator=(const ChanState&) = delete;

  // Hands v to the first waiting receiver, if any.
  bool Give(T& v) {
    Entry* e = receivers.Front();
    if (!e) return false;
    *static_cast<std::optional<T>*>(e->data) = std::move(v);
    Waiter::Fire(e);
    return true;
  }

  // Takes the value of the first waiting sender, if any.
  std::optional<T> Take() {
    Entry* e = senders.Front();
    if (!e) return std::nullopt;
    std::optional<T> v(std::move(*static_cast<T*>(e->data)));
    Waiter::Fire(e);
    return v;
  }

  void Close() {
    if (closed) return;
    closed = true;
    for (EntryList* q : {&receivers, &senders}) {
      while (Entry* e = q->Front()) {
        e->closed = true;
        Waiter::Fire(e);
      }
    }
  }
};

[[noreturn]] inline void ThrowAborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// A small per-thread generator for Select's choice among ready cases.
std::uint32_t SelectRandom();

}  // namespace detail

template <typename T>
class Chan {
 public:
  using value_type = T;

  // A new, open channel.
  Chan() : st_(std::make_shared<detail::ChanState<T>>()) {}

  // Waits until a receiver has taken v. False when the channel is (or
  // becomes, while waiting) closed; v was then not delivered.
  boost::asio::awaitable<bool> Send(T v) const {
    std::shared_ptr<detail::ChanState<T>> st = st_;
    if (st->closed) co_return false;
    if (st->Give(v)) co_return true;
    detail::Entry e;
    e.data = &v;
    detail::Waiter w(&e, 1);
    st->senders.PushBack(&e);
    bool woken = co_await w.Wait();
    if (!woken) detail::ThrowAborted();
    co_return !e.closed;
  }

  // Waits for a value; std::nullopt once the channel is closed and no
  // sender is left waiting.
  boost::asio::awaitable<std::optional<T>> Recv() const {
    std::shared_ptr<detail::ChanState<T>> st = st_;
    if (std::optional<T> v = st->Take()) co_return v;
    if (st->closed) co_return std::nullopt;
    std::optional<T> slot;
    detail::Entry e;
    e.data = &slot;
    detail::Waiter w(&e, 1);
    st->receivers.PushBack(&e);
    bool woken = co_await w.Wait();
    if (!woken) detail::ThrowAborted();
    co_return slot;
  }

  // Without waiting: delivers v if a receiver is waiting right now.
  bool TrySend(T& v) const { return !st_->closed && st_->Give(v); }
  // Without waiting: a value if a sender is waiting right now.
  std::optional<T> TryRecv() const { return st_->Take(); }

  // Closes the channel and wakes every waiter. Closing twice is harmless.
  void Close() const { st_->Close(); }
  bool Closed() const { return st_->closed; }

  // Handles are equal when they share one channel.
  friend bool operator==(const Chan& a, const Chan& b) { return a.st_ == b.st_; }

 private:
  template <typename U, typename F>
  friend class RecvCase;
  template <typename U, typename F>
  friend class SendCase;

  std::shared_ptr<detail::ChanState<T>> st_;
};

// ---- Select ----------------------------------------------------------------

// A receive case: fn(std::optional<T>) gets the value, or std::nullopt when
// the channel is closed.
template <typename T, typename F>
class RecvCase {
 public:
  RecvCase(Chan<T> ch, F fn) : st_(std::move(ch.st_)), fn_(std::move(fn)) {}

  bool Ready() const { return !st_->senders.Empty() || st_->closed; }
  void TakeNow() { value_ = st_->Take(); }
  void Enqueue(detail::Entry& e) {
    e.data = &value_;
    st_->receivers.PushBack(&e);
  }
  void Finish() { fn_(std::move(value_)); }

 private:
  std::shared_ptr<detail::ChanState<T>> st_;
  F fn_;
  std::optional<T> value_;
};

// A send case: fn() runs when the value was taken; a fn(bool) is also told
// when the channel was closed instead (a no-argument fn is then not run).
template <typename T, typename F>
class SendCase {
 public:
  SendCase(Chan<T> ch, T v, F fn) : st_(std::move(ch.st_)), value_(std::move(v)), fn_(std::move(fn)) {}

  bool Ready() const { return !st_->receivers.Empty() || st_->closed; }
  void TakeNow() { sent_ = !st_->closed && st_->Give(value_); }
  void Enqueue(detail::Entry& e) {
    e.data = &value_;
    st_->senders.PushBack(&e);
  }
  void Fired(const detail::Entry& e) { sent_ = !e.closed; }
  void Finish() {
    if constexpr (std::is_invocable_v<F&, bool>) {
      fn_(sent_);
    } else {
      if (sent_) fn_();
    }
  }

 private:
  std::shared_ptr<detail::ChanState<T>> st_;
  T value_;
  F fn_;
  bool sent_ = false;
};

// Taken when no other case is ready: the select does not wait.
template <typename F>
class DefaultCase {
 public:
  explicit DefaultCase(F fn) : fn_(std::move(fn)) {}
  void Finish() { fn_(); }

 private:
  F fn_;
};

template <typename T, typename F>
  requires std::invocable<F&, std::optional<T>>
RecvCase<T, std::decay_t<F>> OnRecv(Chan<T> ch, F&& fn) {
  return {std::move(ch), std::forward<F>(fn)};
}

// A receive case whose value is dropped.
template <typename T>
auto OnRecv(Chan<T> ch) {
  return OnRecv(std::move(ch), [](std::optional<T>) {});
}

template <typename T, typename V, typename F>
  requires(std::invocable<F&> || std::invocable<F&, bool>)
SendCase<T, std::decay_t<F>> OnSend(Chan<T> ch, V&& v, F&& fn) {
  return {std::move(ch), T(std::forward<V>(v)), std::forward<F>(fn)};
}

template <typename T, typename V>
auto OnSend(Chan<T> ch, V&& v) {
  return OnSend(std::move(ch), std::forward<V>(v), [] {});
}

template <typename F>
  requires std::invocable<F&>
DefaultCase<std::decay_t<F>> Default(F&& fn) {
  return DefaultCase<std::decay_t<F>>(std::forward<F>(fn));
}

inline auto Default() {
  return Default([] {});
}

namespace detail {

template <typename C>
struct IsDefault : std::false_type {};
template <typename F>
struct IsDefault<DefaultCase<F>> : std::true_type {};

template <typename Tuple, typename Fn, std::size_t... I>
void ForEachCase(Tuple& t, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::get<I>(t), std::integral_constant<std::size_t, I>{}), ...);
}

template <typename Tuple, typename Fn>
void ForEachCase(Tuple& t, Fn&& fn) {
  ForEachCase(t, fn, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

}  // namespace detail

// Waits until one case can proceed, takes exactly that one, runs its
// function and returns its position among the arguments. Among several
// ready cases one is chosen at random, so no case starves another. With a
// Default case, Select never waits.
template <typename... Cases>
boost::asio::awaitable<std::size_t> Select(Cases... cases) {
  constexpr std::size_t kDefaults = (std::size_t{detail::IsDefault<Cases>::value} + ... + 0);
  static_assert(kDefaults <= 1, "Select takes at most one Default case");
  static_assert(sizeof...(Cases) > kDefaults, "Select needs a send or receive case");

  std::tuple<Cases...> cs(std::move(cases)...);

  std::size_t ready = 0;
  detail::ForEachCase(cs, [&](auto& c, auto) {
    if constexpr (!detail::IsDefault<std::decay_t<decltype(c)>>::value) {
      if (c.Ready()) ++ready;
    }
  });

  std::size_t chosen = detail::Waiter::kNone;
  if (ready > 0) {
    std::size_t pick = ready == 1 ? 0 : detail::SelectRandom() % ready;
    detail::ForEachCase(cs, [&](auto& c, auto i) {
      if constexpr (!detail::IsDefault<std::decay_t<decltype(c)>>::value) {
        if (chosen == detail::Waiter::kNone && c.Ready() && pick-- == 0) {
          c.TakeNow();
          chosen = i;
        }
      }
    });
  } else if constexpr (kDefaults == 1) {
    detail::ForEachCase(cs, [&](auto&, auto i) {
      if constexpr (detail::IsDefault<std::tuple_element_t<decltype(i)::value, std::tuple<Cases...>>>::value) {
        chosen = i;
      }
    });
  } else {
    std::array<detail::Entry, sizeof...(Cases)> entries;
    detail::Waiter w(entries.data(), entries.size());
    detail::ForEachCase(cs, [&](auto& c, auto i) {
      entries[i].index = i;
      c.Enqueue(entries[i]);
    });
    bool woken = co_await w.Wait();
    if (!woken) detail::ThrowAborted();
    chosen = w.FiredIndex();
    detail::ForEachCase(cs, [&](auto& c, auto i) {
      if constexpr (requires { c.Fired(entries[i]); }) {
        if (i == chosen) c.Fired(entries[i]);
      }
    });
  }

  detail::ForEachCase(cs, [&](auto& c, auto i) {
    if (i == chosen) c.Finish();
  });
  co_return chosen;
}

}  // namespace orvex::chan
