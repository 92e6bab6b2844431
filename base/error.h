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

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  static Error New(std::string text) { return Error(std::make_shared<Node>(Node{std::move(text), {}, {}, nullptr})); }

  template <class... A>
  static Error Format(fmt::format_string<A...> f, A&&... args) {
    return New(fmt::format(f, std::forward<A>(args)...));
  }

  // Wrap makes "prefix: cause" and keeps the cause for Find and Is.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.Text().size());
    text.append(prefix).append(": ").append(cause.Text());
    return Error(std::make_shared<Node>(Node{std::move(text), cause.n_, {}, nullptr}));
  }

  // Wrapf makes an error whose text is formatted from a format checked at compile time, and keeps
  // the cause for Find and Is; the cause's text goes in only where an argument puts it.
  template <class... A>
  static Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
    return Error(std::make_shared<Node>(Node{fmt::format(f, std::forward<A>(args)...), cause.n_, {}, nullptr}));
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

  // Find returns the first payload of type T along the chain, or nullptr; it lives as long as the
  // error.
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

// Result is a value or the error that kept it from being made; dropping one unread is a warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
