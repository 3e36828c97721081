// The error value every operation of the system hands back.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tef {

// One operation: the full text. Implementations are immutable.
class IError {
 public:
  virtual ~IError() = default;
  virtual std::string Error() const = 0;
};

// Null is "no error".
using error = std::shared_ptr<const IError>;

// An error that is just a fixed text.
class PlainError final : public IError {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

inline error Errorf(std::string text) {
  return std::make_shared<PlainError>(std::move(text));
}

// The text of an error, or "<nil>" for none (how a missing error prints).
inline std::string ErrText(const error& e) { return e ? e->Error() : std::string("<nil>"); }

// A value and an error; the value is meaningful only when err is null.
template <class T>
struct Result {
  T value{};
  error err;

  bool ok() const { return err == nullptr; }
};

// A programming fault (a misuse, a broken invariant), not a failure to
// report: nothing is expected to catch it but a thread's outermost frame.
class Fault : public std::exception {
 public:
  explicit Fault(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

}  // namespace tef
