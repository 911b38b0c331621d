/*
 * Links entries into queues and settles a wait once: by a fire, a cancellation or the end of its
 * context. Each of these unlinks the waiter's entries first; Fire and cancel then post the stored
 * handler, while shutdown destroys it. A parked waiter is also on its service's list, which it
 * leaves before its handler goes.
 */
#include "lib/chan/waiter.h"

namespace orvex::chan::detail {

void EntryList::PushBack(Entry* e) {
  e->list = this;
  e->prev = tail;
  e->next = nullptr;
  if (tail) {
    tail->next = e;
  } else {
    head = e;
  }
  tail = e;
}

void EntryList::Remove(Entry* e) {
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    head = e->next;
  }
  if (e->next) {
    e->next->prev = e->prev;
  } else {
    tail = e->prev;
  }
  e->list = nullptr;
  e->prev = e->next = nullptr;
}

Waiter::Waiter(Entry* entries, std::size_t count) : entries_(entries), count_(count) {
  for (std::size_t i = 0; i < count_; ++i) entries_[i].waiter = this;
}

// Covers a task destroyed while still parked; after a normal resume both calls find nothing
// linked.
Waiter::~Waiter() {
  unlinkAll();
  detach();
}

void Waiter::Fire(Entry* e) {
  Waiter* w = e->waiter;
  if (w->Fired() || w->cancelled_) return;
  w->fired_ = e->index;
  w->unlinkAll();
  // Fired before the task reached Wait: arm() resumes it at once.
  if (w->handler_) w->resume(true);
}

void Waiter::unlinkAll() {
  for (std::size_t i = 0; i < count_; ++i) {
    Entry& e = entries_[i];
    if (e.list) e.list->Remove(&e);
  }
}

void Waiter::attach(ParkService& service) {
  service.Add(this);
  service_ = &service;
}

void Waiter::detach() {
  if (service_) service_->Remove(this);
}

void Waiter::resume(bool fired) {
  detach();
  std::unique_ptr<Handler> h = std::move(handler_);
  h->Post(fired);
}

void Waiter::cancel() {
  // Without a handler the task is not parked or its resume is already posted, so there is nothing
  // to cancel.
  if (Fired() || cancelled_ || !handler_) return;
  cancelled_ = true;
  unlinkAll();
  resume(false);
}

void Waiter::abandon() {
  unlinkAll();
  // Destroying the handler destroys the waiting task; this object lives in
  // that task's frame, so nothing may touch it afterwards.
  std::unique_ptr<Handler> h = std::move(handler_);
  h.reset();
}

boost::asio::execution_context::id ParkService::id;

ParkService::ParkService(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx) {}

void ParkService::Add(Waiter* w) {
  w->svcPrev_ = nullptr;
  w->svcNext_ = head_;
  if (head_) head_->svcPrev_ = w;
  head_ = w;
}

void ParkService::Remove(Waiter* w) {
  if (w->svcPrev_) {
    w->svcPrev_->svcNext_ = w->svcNext_;
  } else {
    head_ = w->svcNext_;
  }
  if (w->svcNext_) w->svcNext_->svcPrev_ = w->svcPrev_;
  w->svcPrev_ = w->svcNext_ = nullptr;
  w->service_ = nullptr;
}

void ParkService::shutdown() {
  while (head_) {
    Waiter* w = head_;
    // Must come before abandon, which destroys the frame holding w; head_ is read afresh each
    // round for the same reason.
    Remove(w);
    w->abandon();
  }
}

}  // namespace orvex::chan::detail
