// A pull-based lazy sequence built on C++20 coroutines.
//
// The coroutine body runs only while the consumer asks for the next element;
// between pulls it is suspended. Destroying a Generator destroys its
// suspended frame, which runs the destructors of everything the frame holds
// (scoped permits, locks, nested generators), so resources held across a
// suspension are released deterministically even when the consumer stops
// early.
//
//   Generator<int> Count(int n) {
//     for (int i = 0; i < n; ++i) co_yield i;
//   }
//   Generator<int> g = Count(3);
//   while (std::optional<int> v = g.next()) Use(*v);
//
// An error thrown by the body reaches the consumer from next(); the
// generator is finished afterwards.
//
// Thread-safety: a Generator is not thread-safe; one thread at a time may
// pull it (it may move between threads while suspended).
#ifndef TESSARO_PROTOCOL_COMMON_GENERATOR_H_
#define TESSARO_PROTOCOL_COMMON_GENERATOR_H_

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace tessaro_protocol {

template <typename T>
class [[nodiscard]] Generator {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;

    Generator get_return_object() {
      return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    std::suspend_always yield_value(T&& v) {
      value.emplace(std::move(v));
      return {};
    }
    std::suspend_always yield_value(const T& v) {
      value.emplace(v);
      return {};
    }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Generator() = default;
  Generator(Generator&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Generator& operator=(Generator&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  ~Generator() { Reset(); }

  // Runs the body to its next element. Returns the element, or nullopt once
  // the body has finished. Rethrows an error raised by the body.
  std::optional<T> next() {
    if (!handle_ || handle_.done()) return std::nullopt;
    handle_.resume();
    promise_type& p = handle_.promise();
    if (p.error) {
      std::exception_ptr error = std::exchange(p.error, nullptr);
      std::rethrow_exception(error);
    }
    if (handle_.done()) return std::nullopt;
    std::optional<T> out = std::move(p.value);
    p.value.reset();
    return out;
  }

  // True once the body has finished (or for an empty Generator).
  bool done() const { return !handle_ || handle_.done(); }

  // Destroys the suspended body now, releasing what it holds ("closing" the
  // generator). Safe to call repeatedly.
  void Reset() {
    if (handle_) {
      handle_.destroy();
      handle_ = {};
    }
  }

  explicit operator bool() const { return static_cast<bool>(handle_); }

  // Range-for support: `for (T& v : gen)`.
  class Iterator {
   public:
    explicit Iterator(Generator* gen) : gen_(gen) { Advance(); }
    Iterator() = default;
    T& operator*() { return *current_; }
    Iterator& operator++() {
      Advance();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

   private:
    void Advance() { current_ = gen_->next(); }
    Generator* gen_ = nullptr;
    std::optional<T> current_;
  };
  Iterator begin() { return Iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  explicit Generator(Handle handle) : handle_(handle) {}
  Handle handle_;
};

// Wraps a pull function as a generator: `pull` is called for each element
// and ends the sequence by returning nullopt. Lets code in another language
// (for example a Python iterator) back a Generator.
template <typename T>
Generator<T> GeneratorFromPull(std::function<std::optional<T>()> pull) {
  while (true) {
    std::optional<T> v = pull();
    if (!v) co_return;
    co_yield std::move(*v);
  }
}

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_COMMON_GENERATOR_H_
