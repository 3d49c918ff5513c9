// Errors are values: a complete user-facing text, an optional kind that
// callers branch on, and an optional cause (the error this one wraps).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

// A fixed error that callers recognise with Is(). Identity is the object's
// address, so declare each one once as `inline constexpr`.
struct Sentinel {
  std::string_view text;
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // The sentinel's own error: its text, recognised by Is().
  Error(const Sentinel& kind)  // NOLINT(google-explicit-constructor)
      : text_(kind.text), kind_(&kind) {}
  // An error of a known kind with a text of its own (for example a transport
  // failure whose text names the host).
  Error(std::string text, const Sentinel& kind)
      : text_(std::move(text)), kind_(&kind) {}

  // An error whose text is `text` (which already includes the cause's text)
  // and which wraps `cause`; optionally of its own kind as well.
  static Error Wrapped(std::string text, Error cause,
                       const Sentinel* kind = nullptr);

  const std::string& text() const { return text_; }
  const Sentinel* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  const Sentinel* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;  // Immutable, so copies share it.
};

// True when err, or any error in its cause chain, is of kind `target`.
bool Is(const Error& err, const Sentinel& target);

// fmt-style formatted error without a cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Go's Errorf("...: %w", ..., cause): the cause's text fills the last {} of
// the format, and the result wraps the cause.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args..., const std::string&> f,
            Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)..., cause.text());
  return Error::Wrapped(std::move(text), std::move(cause));
}

}  // namespace korvane

// %v of an error is its text.
template <>
struct fmt::formatter<korvane::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvane::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err.text(), ctx);
  }
};
