/*
 * One lock spans the text, newline and flush.
 */
#include "app/console.h"

#include <cstdio>
#include <mutex>

namespace quillo {

void printLine(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // Written by length, as a view may lack a terminating null.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace quillo
