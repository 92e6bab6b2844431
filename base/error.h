#pragma once
// Errors are values: a text, an optional cause, and an optional typed payload that callers find
// anywhere along the cause chain.
#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;  // no error

  static Error New(std::string text) { return Error(std::make_shared<Node>(Node{std::move(text), {}, {}, nullptr})); }

  template <class... A>
  static Error Format(fmt::format_string<A...> f, A&&... args) {
    return New(fmt::format(f, std::forward<A>(args)...));
  }

  // Wrap makes an error whose text is `f` with the cause's text in place of its one "{}", and keeps
  // the cause for Find and Is.
  static Error Wrap(std::string_view f, const Error& cause) {
    return Error(std::make_shared<Node>(Node{fmt::format(fmt::runtime(f), cause.Text()), cause.n_, {}, nullptr}));
  }

  // WithPayload attaches a typed value (a contract error, a delivery refusal) that Find<T> returns.
  template <class T>
  static Error WithPayload(std::string text, T payload, const Error& cause = {}) {
    auto p = std::make_shared<const T>(std::move(payload));
    return Error(std::make_shared<Node>(Node{std::move(text), cause.n_, p, &typeid(T)}));
  }

  explicit operator bool() const { return n_ != nullptr; }
  bool ok() const { return n_ == nullptr; }

  const std::string& Text() const {
    static const std::string empty;
    return n_ ? n_->text : empty;
  }

  Error Cause() const { return n_ ? Error(n_->cause) : Error(); }

  // Find returns the first payload of type T along the chain, or nullptr.
  template <class T>
  const T* Find() const {
    for (auto n = n_.get(); n; n = n->cause.get())
      if (n->type && *n->type == typeid(T)) return static_cast<const T*>(n->payload.get());
    return nullptr;
  }

  // Is tells whether `target` (a sentinel made once) is this error or one of its causes.
  bool Is(const Error& target) const {
    if (!target.n_) return !n_;
    for (auto n = n_.get(); n; n = n->cause.get())
      if (n == target.n_.get()) return true;
    return false;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* type;
  };
  explicit Error(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
  std::shared_ptr<const Node> n_;
};

template <class T>
const T* find(const Error& e) {
  return e.Find<T>();
}

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
