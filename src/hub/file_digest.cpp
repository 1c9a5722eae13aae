/*
 * Computes SHA-256 through OpenSSL, either for a whole file in one pass or for a file another
 * thread is still appending to. In the second case the writer raises target_ and a follower thread
 * hashes from hashed_ up to it, both guarded by mutex_ and signalled through changed_. Generation
 * numbers tie the digest to the file's current content, so a restart can void earlier work without
 * waiting for a read in progress.
 */
#include "hub/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/hex.h"
#include "base/posix_file.h"

namespace hub::internal {

namespace {

// Files are read in pieces of this size, so memory stays bounded whatever the file's size.
constexpr std::size_t kPieceBytes = 1 << 20;

}  // namespace

struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::add(std::string_view bytes) {
  EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size());
}

void Sha256::add(const unsigned char* bytes, std::size_t size) {
  EVP_DigestUpdate(context_->md.get(), bytes, size);
}

void Sha256::reset() {
  EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr);
}

std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length);
  return base::hexBytes(digest.data(), length);
}

std::optional<std::string> fileSha256(const std::filesystem::path& path) {
  const base::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return descriptorSha256(fd.get());
}

std::string descriptorSha256(int fd) {
  Sha256 digest;
  std::vector<unsigned char> piece(kPieceBytes);
  for (std::int64_t offset = 0;;) {
    const ssize_t got = base::readAt(fd, piece.data(), piece.size(), offset);
    // A read error ends the digest early; it then matches nothing it is compared with.
    if (got <= 0) break;
    digest.add(piece.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  return digest.hex();
}

// The thread starts in the initialiser list. thread_ is declared last in the class, so every field
// follow() uses is already constructed.
GrowingFileDigest::GrowingFileDigest(int fd) : fd_(fd), thread_([this] { follow(); }) {}

GrowingFileDigest::~GrowingFileDigest() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void GrowingFileDigest::grewTo(std::int64_t size) {
  {
    std::lock_guard lock(mutex_);
    target_ = size;
  }
  changed_.notify_all();
}

void GrowingFileDigest::restart() {
  {
    std::lock_guard lock(mutex_);
    target_ = 0;
    ++generation_;
  }
  changed_.notify_all();
}

std::string GrowingFileDigest::finish(std::int64_t size) {
  std::unique_lock lock(mutex_);
  target_ = size;
  changed_.notify_all();
  // Comparing generations keeps a hashed_ count from before a restart from ending the wait.
  changed_.wait(lock,
                [&] { return broken_ || (digestGeneration_ == generation_ && hashed_ >= size); });
  // A digest that has gone past size cannot be wound back, so anything but an exact match is
  // hashed again from the file.
  if (!broken_ && hashed_ == size) return digest_.hex();
  lock.unlock();
  return descriptorSha256(fd_);
}

void GrowingFileDigest::follow() {
  std::vector<unsigned char> piece(kPieceBytes);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      return stop_ || digestGeneration_ != generation_ || (!broken_ && hashed_ < target_);
    });
    if (stop_) return;
    if (digestGeneration_ != generation_) {
      // Truncated: start over from the first byte.
      digest_.reset();
      hashed_ = 0;
      broken_ = false;
      digestGeneration_ = generation_;
      changed_.notify_all();
      continue;
    }
    const std::int64_t from = hashed_;
    const auto count = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), target_ - from));
    // With hashed_ at 3 MiB and target_ at 3.5 MiB, count is 512 KiB. Reading and hashing run
    // unlocked so the writer's grewTo() is not held up. hashed_ rises only after the lock is
    // retaken, so finish() cannot count these bytes before they are in digest_.
    lock.unlock();
    const ssize_t got = base::readAt(fd_, piece.data(), count, from);
    if (got > 0) digest_.add(piece.data(), static_cast<std::size_t>(got));
    lock.lock();
    // Bytes read across a restart belong to the old content; the next turn starts over.
    if (digestGeneration_ != generation_) continue;
    if (got <= 0) {
      broken_ = true;
    } else {
      hashed_ += got;
    }
    changed_.notify_all();
  }
}

}  // namespace hub::internal
