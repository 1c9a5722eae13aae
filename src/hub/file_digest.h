#pragma once
// SHA-256 of files for the hub client: one digest object, and a follower that hashes a file
// while another thread still appends to it, so that checking a download against the hash its
// server states overlaps the transfer instead of following it.
//
//   writer (transfer thread)          follower (its own thread)
//   write chunk k, grewTo(end of k)   reads and digests [hashed, end of k) with pread(2)
//   write chunk k+1, grewTo(...)      ...
//   finish(size)                      waits until [0, size) is digested, then the hex digest
//
// The follower reads only bytes the writer has declared final, so it never sees a chunk half
// written; after the writer truncates the file it calls restart(), and the digest starts over.
// It reads through the writer's own descriptor (the locked partial file), never by path, so
// it hashes exactly the file that is written, whatever happens to the name.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace hub::internal {

// Incremental SHA-256: Sha256 digest; digest.add(bytes); digest.hex() is 64 lower-case digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(std::string_view bytes);
  void add(const unsigned char* bytes, std::size_t size);
  // Starts over, as if newly made.
  void reset();
  // The digest of everything added, in lower-case hexadecimal; ends this digest.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The SHA-256 of the file's contents, read in pieces of 1 MiB; nullopt when it cannot be
// opened. A read error ends the digest early, which then matches nothing it is compared with.
std::optional<std::string> fileSha256(const std::filesystem::path& path);

// The SHA-256 of the whole file open as `fd` (read with pread(2) from its first byte); a read
// error ends the digest early, as above.
std::string descriptorSha256(int fd);

// Hashes the file open as `fd` (borrowed; it must outlive the digest) from its first byte as
// it grows (see the picture above).
class GrowingFileDigest {
 public:
  explicit GrowingFileDigest(int fd);
  // Stops the follower; a digest not finished is dropped.
  ~GrowingFileDigest();
  GrowingFileDigest(const GrowingFileDigest&) = delete;
  GrowingFileDigest& operator=(const GrowingFileDigest&) = delete;

  // Bytes [0, size) of the file are written and stay as they are.
  void grewTo(std::int64_t size);
  // The file was truncated to nothing: what was digested is void.
  void restart();
  // The digest of [0, size), once the follower has read that far. A follower whose read
  // failed hashes the whole file here instead, so the answer is always the file's own digest.
  std::string finish(std::int64_t size);

 private:
  void follow();

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t target_ = 0;
  std::int64_t hashed_ = 0;
  std::uint64_t generation_ = 0;        // bumped by restart()
  std::uint64_t digestGeneration_ = 0;  // the generation digest_ belongs to
  bool broken_ = false;                 // a read failed: finish() hashes the whole file
  bool stop_ = false;
  Sha256 digest_;
  std::thread thread_;
};

}  // namespace hub::internal
