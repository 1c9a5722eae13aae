#pragma once
// What a typist asks before each key it sends: whether the key may still go out (the keys still
// reach the window the dictation is typing into, and the dictation still wants them). Empty:
// always.

#include <functional>

namespace quillo {

using KeepGoing = std::function<bool()>;

}  // namespace quillo
