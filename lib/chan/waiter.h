#pragma once

// The parking machinery under every waiting operation of lib/chan. A task
// that must wait puts one Entry per case into the queues it waits on, then
// parks its Waiter. Whoever completes a case fires its entry: every entry
// of that waiter leaves its queue at once, so an untaken case never leaves a
// stale entry behind, and the task resumes through a post on its own
// executor (never inline, so no queue is walked while a resumed task runs).
//
// Loop-confined: a queue and every task waiting on it must run on one
// thread (the loop); nothing here takes a lock.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace orvex::chan::detail {

class Waiter;
struct EntryList;

// One case of a parked task, linked into one queue.
struct Entry {
  Waiter* waiter = nullptr;
  std::size_t index = 0;  // the case's position, reported by Select
  void* data = nullptr;   // the queue's own record for this case
  bool closed = false;    // completed by a close rather than by a partner
  EntryList* list = nullptr;
  Entry* prev = nullptr;
  Entry* next = nullptr;
};

// A FIFO of entries, intrusive so that queuing allocates nothing.
struct EntryList {
  Entry* head = nullptr;
  Entry* tail = nullptr;

  bool Empty() const { return head == nullptr; }
  Entry* Front() const { return head; }
  void PushBack(Entry* e);
  void Remove(Entry* e);
};

class ParkService;

// A task's pending wait over one or more entries (one per case).
class Waiter {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  Waiter(Entry* entries, std::size_t count);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Completes the case of e: unlinks every entry of its waiter and resumes
  // the task. Set e->closed before when a close completes it.
  static void Fire(Entry* e);

  bool Fired() const { return fired_ != kNone; }
  std::size_t FiredIndex() const { return fired_; }

  // Suspends until an entry fires (true) or the wait is cancelled (false).
  // On cancellation every entry has left its queue and nothing was taken.
  // If the task's io_context is destroyed first, the wait is abandoned: its
  // entries leave their queues and the task's frame is destroyed.
  boost::asio::awaitable<bool> Wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        [this](auto handler) { arm(std::move(handler)); }, boost::asio::use_awaitable);
  }

 private:
  friend class ParkService;

  struct Handler {
    virtual ~Handler() = default;
    virtual void Post(bool fired) = 0;
  };
  template <typename H>
  struct HandlerImpl final : Handler {
    explicit HandlerImpl(H h) : handler(std::move(h)) {}
    void Post(bool fired) override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [h = std::move(handler), fired]() mutable { std::move(h)(fired); });
    }
    H handler;
  };

  struct CancelHandler {
    Waiter* waiter;
    void operator()(boost::asio::cancellation_type_t) const { waiter->cancel(); }
  };

  template <typename H>
  void arm(H handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    handler_ = std::make_unique<HandlerImpl<H>>(std::move(handler));
    if (Fired()) {
      resume(true);
      return;
    }
    attach(boost::asio::use_service<ParkService>(
        boost::asio::query(ex, boost::asio::execution::context)));
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{this});
  }

  void attach(ParkService& service);
  void detach();
  void unlinkAll();
  void resume(bool fired);
  void cancel();
  void abandon();

  Entry* entries_;
  std::size_t count_;
  std::size_t fired_ = kNone;
  bool cancelled_ = false;
  std::unique_ptr<Handler> handler_;
  ParkService* service_ = nullptr;
  Waiter* svcPrev_ = nullptr;
  Waiter* svcNext_ = nullptr;
};

// Knows every wait parked on one execution context, so that destroying the
// context abandons them instead of leaving entries that point into freed
// coroutine frames.
class ParkService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit ParkService(boost::asio::execution_context& ctx);
  void Add(Waiter* w);
  void Remove(Waiter* w);

 private:
  void shutdown() override;

  Waiter* head_ = nullptr;
};

}  // namespace orvex::chan::detail
