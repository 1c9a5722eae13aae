#pragma once
// The app's log: plain lines on standard output, each starting "[Quillo] ", no levels, no file.
// Every line is flushed at once, so a reader on a pipe sees it while the app runs.
//
//   printLine("[Quillo] Accessibility access: granted");

#include <functional>
#include <string_view>

namespace quillo {

// Writes `line` and a newline to standard output and flushes. Safe from any thread; lines
// from different threads never interleave.
void printLine(std::string_view line);

// Where a component sends its lines; tests capture them instead.
using LinePrinter = std::function<void(std::string_view)>;

}  // namespace quillo
