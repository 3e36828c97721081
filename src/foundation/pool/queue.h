// An unbounded FIFO of values with no lock of its own: only one thread may
// use a queue (hence the TUnsafe in the operation names).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace tef::queueTunsafe {

template <class T>
class Queue {
 public:
  // One cell of the queue; NextItem hands it out as a read-only cursor.
  struct Element {
    T value;
    Element* next = nullptr;
  };

  struct Item {
    const T* value;         // null past the last cell
    const Element* cursor;  // null past the last cell
  };

  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { Init(); }

  // Makes the queue empty.
  void Init() noexcept {
    // Iterative on purpose: a recursive chain of owners would overflow the
    // stack on a long queue.
    while (head_ != nullptr) {
      Element* e = head_;
      head_ = e->next;
      delete e;
    }
    tail_ = nullptr;
    size_ = 0;
  }

  std::int64_t Len() const noexcept { return size_; }

  void EnqueueTUnsafe(T value) {
    auto* e = new Element{std::move(value), nullptr};
    if (tail_ != nullptr) {
      tail_->next = e;
    } else {
      head_ = e;
    }
    tail_ = e;
    ++size_;
  }

  // The head value, or nothing when the queue is empty.
  std::optional<T> DequeueTUnsafe() {
    if (head_ == nullptr) return std::nullopt;
    Element* e = head_;
    head_ = e->next;
    if (head_ == nullptr) tail_ = nullptr;
    --size_;
    std::optional<T> v(std::move(e->value));
    delete e;
    return v;
  }

  // Walks the queue without changing it: a null cursor starts at the head,
  // any other moves to the cell after it. Past the last cell both parts of
  // the result are null, so handing that cursor back starts over.
  Item NextItem(const Element* cursor) const noexcept {
    const Element* e = cursor == nullptr ? head_ : cursor->next;
    if (e == nullptr) return {nullptr, nullptr};
    return {&e->value, e};
  }

 private:
  std::int64_t size_ = 0;
  Element* head_ = nullptr;
  Element* tail_ = nullptr;
};

}  // namespace tef::queueTunsafe
