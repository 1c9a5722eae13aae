#pragma once
// TemplateException: what a template's raise_exception(message) throws. It is not a
// TemplateError: nothing in the engine catches it, and it reaches the caller of the render
// unchanged. The message is absent when raise_exception got no string.

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace templates {

class TemplateException : public std::exception {
 public:
  explicit TemplateException(std::optional<std::string> message = std::nullopt)
      : message_(std::move(message)) {}

  const std::optional<std::string>& message() const { return message_; }

  // The message, or a fixed text when there is none.
  const char* what() const noexcept override {
    return message_ ? message_->c_str() : "Template raised an exception";
  }

 private:
  std::optional<std::string> message_;
};

}  // namespace templates
