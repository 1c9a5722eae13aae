/*
 * Tests the POSIX file helpers: bounded reading, complete writing, reading at an offset, and the
 * descriptor's ownership rules. Pipes supply input that blocks and ends on demand, and in-memory
 * files supply input with a position. Two tests send signals to a blocked thread, so that reads
 * and writes have to resume after being interrupted. In those tests the results are plain
 * variables, read only after the threads have been joined.
 */
#include "base/posix_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace {

// A pipe whose ends close with the test.
struct Pipe {
  Pipe() {
    std::array<int, 2> ends{};
    // EXPECT is used because the ASSERT macros return from the enclosing function in a way that
    // does not compile in a constructor.
    EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
  }
  base::FileDescriptor readEnd;
  base::FileDescriptor writeEnd;
};

// A regular file in memory holding `bytes`, read from its first byte.
base::FileDescriptor memoryFile(const std::string& bytes) {
  base::FileDescriptor file(::memfd_create("posix-file-test", MFD_CLOEXEC));
  EXPECT_TRUE(file.valid());
  EXPECT_TRUE(base::writeAll(file.get(), bytes));
  // Writing left the position at the end, and without this seek a reader would find no bytes.
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  return file;
}

bool isOpen(int fd) {
  // The query fails on a closed descriptor. It asks about the number alone, so if another open has
  // reused that number, the answer is true.
  return ::fcntl(fd, F_GETFD) != -1;
}

// While alive, SIGUSR1 interrupts the system call its thread is blocked in (no SA_RESTART),
// so that the call returns early or fails with EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    // The handler is empty but has to exist: an ignored signal would not interrupt a system call.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
  // A copy would restore the earlier signal action a second time, and possibly too soon.
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  // Signals `thread` every millisecond until `done`.
  static void keepInterrupting(pthread_t thread, const std::atomic<bool>& done) {
    while (!done) {
      ::pthread_kill(thread, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  struct sigaction previous_ {};
};

TEST(PosixFileReadAll, TakesEveryInputUpToTheBoundAndRefusesOneByteMore) {
  constexpr std::size_t kChunk = std::size_t{64} << 10;  // the bound crosses a read's size
  struct Case {
    std::size_t size;
    std::size_t bound;
    base::ReadAllResult expected;
  };
  // The cases pair an input exactly at its bound with one a single byte longer. Even a bound of 0
  // needs an attempt to read, since only that tells an empty file from a longer one.
  const Case cases[] = {
      {0, 0, base::ReadAllResult::complete},
      {1, 0, base::ReadAllResult::tooLarge},
      {5, 5, base::ReadAllResult::complete},
      {6, 5, base::ReadAllResult::tooLarge},
      {kChunk + 10, kChunk + 10, base::ReadAllResult::complete},
      {kChunk + 11, kChunk + 10, base::ReadAllResult::tooLarge},
      {3 * kChunk, 4 * kChunk, base::ReadAllResult::complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, bound " + std::to_string(c.bound));
    std::string input(c.size, 'x');
    // The 26-letter cycle does not divide 64 KiB: the second 64 KiB begins 16 letters further on.
    // A piece lost, repeated or misplaced therefore shows up.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
    const auto file = memoryFile(input);
    // Old content must be replaced, not appended to.
    std::string bytes = "left over";
    EXPECT_EQ(base::readAll(file.get(), c.bound, bytes), c.expected);
    if (c.expected == base::ReadAllResult::complete) {
      EXPECT_EQ(bytes, input);
    }
  }
}

TEST(PosixFileReadAll, ReadsNoMoreThanOneBytePastTheBound) {
  Pipe pipe;
  ASSERT_TRUE(base::writeAll(pipe.writeEnd.get(), "0123456789"));
  std::string bytes;
  EXPECT_EQ(base::readAll(pipe.readEnd.get(), 5, bytes), base::ReadAllResult::tooLarge);
  // Six bytes, "012345", are gone by now: five for the bound and one to detect the excess. The
  // write end has to close here, or the next read would wait for more input after "6789".
  pipe.writeEnd.reset();
  std::string rest;
  EXPECT_EQ(base::readAll(pipe.readEnd.get(), 100, rest), base::ReadAllResult::complete);
  EXPECT_EQ(rest, "6789");
}

TEST(PosixFileReadAll, ReportsAFailedRead) {
  Pipe pipe;
  std::string bytes;
  // Cleared first, so that the EBADF below comes from this call.
  errno = 0;
  // The write end of a pipe cannot be read.
  EXPECT_EQ(base::readAll(pipe.writeEnd.get(), 100, bytes), base::ReadAllResult::failed);
  EXPECT_EQ(errno, EBADF);
}

TEST(PosixFileReadAll, CarriesOnThroughInterruptedReads) {
  // Declared before the threads, so the handler is in place before the first signal. The default
  // action of SIGUSR1 would end the process.
  const InterruptingSignal signal;
  Pipe pipe;
  std::atomic<bool> done = false;
  base::ReadAllResult result = base::ReadAllResult::failed;
  std::string bytes;
  std::thread reader([&] {
    result = base::readAll(pipe.readEnd.get(), 100, bytes);
    done = true;
  });
  std::thread interrupter(InterruptingSignal::keepInterrupting, reader.native_handle(),
                          std::cref(done));
  // The reader waits for input while the signals arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(base::writeAll(pipe.writeEnd.get(), "hello"));
  // The five bytes are below the bound of 100, so only the end of input lets readAll return.
  pipe.writeEnd.reset();
  reader.join();
  interrupter.join();
  EXPECT_EQ(result, base::ReadAllResult::complete);
  EXPECT_EQ(bytes, "hello");
}

TEST(PosixFileWriteAll, WritesEveryByteThroughInterruptedAndPartialWrites) {
  const InterruptingSignal signal;
  Pipe pipe;
  // Many times what a pipe holds, read slowly: the writer blocks and is interrupted midway.
  std::string input(std::size_t{4} << 20, '\0');
  // The pattern repeats every 251 bytes, a prime, so it never lines up with power-of-two pieces,
  // and a dropped or swapped piece changes the output.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 % 251);
  std::atomic<bool> done = false;
  bool written = false;
  std::thread writer([&] {
    written = base::writeAll(pipe.writeEnd.get(), input);
    // Closing the write end is what makes readSome return 0 below; otherwise the reading loop
    // would not end.
    pipe.writeEnd.reset();
    done = true;
  });
  std::thread interrupter(InterruptingSignal::keepInterrupting, writer.native_handle(),
                          std::cref(done));
  std::string output;
  std::array<char, 1 << 15> piece{};
  for (;;) {
    const ssize_t got = base::readSome(pipe.readEnd.get(), piece.data(), piece.size());
    ASSERT_GE(got, 0);
    if (got == 0) break;
    output.append(piece.data(), static_cast<std::size_t>(got));
    // The pause keeps the reader slower than the writer, so the pipe fills up and the writer
    // blocks.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.join();
  interrupter.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(output.size(), input.size());
  // Comparing inside EXPECT_TRUE avoids printing two 4 MiB strings on a failure.
  EXPECT_TRUE(output == input);
}

TEST(PosixFileReadAt, ReadsAtTheOffsetAndLeavesThePositionAlone) {
  const auto file = memoryFile("0123456789");
  std::array<char, 4> piece{};
  EXPECT_EQ(base::readAt(file.get(), piece.data(), piece.size(), 3), 4);
  EXPECT_EQ(std::string(piece.data(), piece.size()), "3456");
  // Only two bytes remain from offset 8, so the read comes back short, and at offset 10, the end,
  // it returns 0.
  EXPECT_EQ(base::readAt(file.get(), piece.data(), piece.size(), 8), 2);
  EXPECT_EQ(base::readAt(file.get(), piece.data(), piece.size(), 10), 0);
  // The position is still where memoryFile left it, at the start.
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);
}

TEST(PosixFileDescriptor, ClosesWhatItHoldsOnceAndHandsItOverOnMove) {
  Pipe pipe;
  // release() gives up ownership, so the pipe's destructor will not close these numbers and the
  // descriptors below are their only owners.
  const int first = pipe.readEnd.release();
  const int second = pipe.writeEnd.release();
  {
    base::FileDescriptor a(first);
    base::FileDescriptor b(second);
    a = std::move(b);  // `first` closes; `second` changes hands
    EXPECT_FALSE(isOpen(first));
    EXPECT_TRUE(isOpen(second));
    EXPECT_EQ(a.get(), second);
    EXPECT_FALSE(b.valid());
    base::FileDescriptor c(std::move(a));
    EXPECT_EQ(c.get(), second);
    EXPECT_FALSE(a.valid());
    // An explicit close reports its result and leaves the object invalid, so the destructor has
    // nothing left to close. A second close could hit an unrelated file that had been given the
    // same number.
    EXPECT_EQ(c.close(), 0);
    EXPECT_FALSE(c.valid());
    EXPECT_FALSE(isOpen(second));
  }
}

}  // namespace
