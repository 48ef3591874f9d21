// Errors as values.
//
// An Error is a cheap, copyable handle to an immutable error node; the empty
// handle means "no error". Errors wrap a cause with a context phrase
// ("could not read file: <cause>") and are compared by identity: a sentinel is
// one Error object made once, and Is() looks for it along the wrap chain.
// Typed errors derive from ErrorNode and are found with As<T>().
//
// Thread-safety: Error values are immutable and may be shared freely.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pivra {

class Error;

// The node behind an Error. Derive from it for errors that carry data.
class ErrorNode {
 public:
  explicit ErrorNode(std::string message) : message_(std::move(message)) {}
  virtual ~ErrorNode() = default;
  const std::string& Message() const { return message_; }
  // The wrapped cause, or nullptr.
  virtual const std::shared_ptr<const ErrorNode>& Cause() const;

 private:
  std::string message_;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A new error with the given text (also how sentinels are made).
  static Error New(std::string message);

  explicit operator bool() const { return node_ != nullptr; }
  // The full text; "<nil>" for no error, as Go's %v prints it.
  const std::string& Message() const;
  // The wrapped cause (no error when there is none).
  Error Unwrap() const;
  // True when this error or one of its causes is `target` (by identity).
  bool Is(const Error& target) const;
  // The first node along the chain of type T, or nullptr.
  template <class T>
  const T* As() const {
    for (const ErrorNode* n = node_.get(); n != nullptr; n = n->Cause().get()) {
      if (auto* t = dynamic_cast<const T*>(n)) return t;
    }
    return nullptr;
  }
  const std::shared_ptr<const ErrorNode>& Node() const { return node_; }

  // Identity comparison, as sentinels are compared.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// "context: cause" wrapping `cause`; no error when cause is none.
Error Wrap(const Error& cause, std::string_view context);
// An error with a message of the caller's making that still wraps `cause`
// (Go's fmt.Errorf with %w placed anywhere).
Error WrapWithMessage(const Error& cause, std::string message);

// A plain error from a fmt format.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// A typed error node with a cause.
class WrappedError : public ErrorNode {
 public:
  WrappedError(std::string message, std::shared_ptr<const ErrorNode> cause)
      : ErrorNode(std::move(message)), cause_(std::move(cause)) {}
  const std::shared_ptr<const ErrorNode>& Cause() const override { return cause_; }

 private:
  std::shared_ptr<const ErrorNode> cause_;
};

}  // namespace pivra

template <>
struct fmt::formatter<pivra::Error> : fmt::formatter<std::string_view> {
  auto format(const pivra::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
