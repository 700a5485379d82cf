#pragma once

#include <string>
#include <utility>
#include <variant>

namespace helmwise {

// Failures cross module boundaries as texts; this carries one.
struct Failure {
  std::string text;
};

inline Failure failure(std::string text) { return Failure{std::move(text)}; }

// A value or an error of type E. Small on purpose: callers test ok() and
// then take value() or error().
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(E e) : state_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// A value or a failure text; error() gives the text itself.
template <class T>
class [[nodiscard]] Result : public Expected<T, Failure> {
 public:
  using Expected<T, Failure>::Expected;

  const std::string& error() const& { return Expected<T, Failure>::error().text; }
  std::string&& error() && {
    return std::move(std::move(*this).Expected<T, Failure>::error().text);
  }
  Failure take_failure() && { return std::move(*this).Expected<T, Failure>::error(); }
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : failed_(true), text_(std::move(f.text)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const& { return text_; }
  std::string&& error() && { return std::move(text_); }
  Failure take_failure() && { return Failure{std::move(text_)}; }

 private:
  bool failed_ = false;
  std::string text_;
};

using Status = Result<void>;

}  // namespace helmwise
