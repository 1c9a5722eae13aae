#pragma once
// ControlFlow: the signal of a {% break %} or {% continue %}. For loops catch it; one raised
// outside every loop (or in a macro called outside a loop) ends the render as its error, which
// is why it is an exception type of its own and not a TemplateError.

#include <cstdint>
#include <exception>

namespace templates {

class ControlFlow : public std::exception {
 public:
  // Declaration order is part of the type.
  enum class Kind : std::uint8_t { break_, continue_ };

  explicit ControlFlow(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  bool operator==(const ControlFlow& other) const { return kind_ == other.kind_; }

  // Seen only when the signal escaped every loop.
  const char* what() const noexcept override {
    return kind_ == Kind::break_ ? "'break' outside of a loop" : "'continue' outside of a loop";
  }

 private:
  Kind kind_;
};

}  // namespace templates
