#include "app/file_change_watcher.h"

#include <sys/stat.h>
#include <QFileSystemWatcher>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

namespace quillo {
namespace internal {
namespace {

// Long enough to cover one save's events (temporary file, rename, lock file), short enough
// that a change is in effect before the user reaches for the keyboard.
constexpr std::chrono::milliseconds kSettleTime{100};

// Rounds of placing watches while the path changes under them, before the settled burst's turn.
constexpr int kMaxWatchRounds = 16;

QString toQString(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

// The device and inode of the file at `path`, absent when there is none.
std::optional<FileChangeWatcher::FileIdentity> identityOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileChangeWatcher::FileIdentity{status.st_dev, status.st_ino};
}

// The file's folder when it exists, else its nearest existing ancestor.
std::filesystem::path nearestExistingFolder(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  std::error_code error;
  while (!folder.empty() && !std::filesystem::exists(folder, error) &&
         folder != folder.parent_path()) {
    folder = folder.parent_path();
  }
  return folder;
}

}  // namespace
}  // namespace internal

FileChangeWatcher::FileChangeWatcher(std::filesystem::path file, std::function<void()> changed)
    : file_(std::move(file).lexically_normal()),
      changed_(std::move(changed)),
      watcher_(std::make_unique<QFileSystemWatcher>()),
      settle_(std::make_unique<QTimer>()) {
  settle_->setSingleShot(true);
  settle_->setInterval(internal::kSettleTime);
  connect(settle_.get(), &QTimer::timeout, this, [this] {
    rearm();
    changed_();
  });
  connect(watcher_.get(), &QFileSystemWatcher::fileChanged, this, [this] { onEvent(); });
  connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, this, [this] { onEvent(); });
  rearm();
}

FileChangeWatcher::~FileChangeWatcher() = default;

void FileChangeWatcher::rearm() {
  // A folder (or the file) that appears between looking and placing a watch raises no event
  // where the watch was placed, and writes into it would go unseen. So after placing watches,
  // look again until what is watched is what the path shows. A path that keeps changing is
  // looked at again when its burst of events settles.
  for (int round = 0; round < internal::kMaxWatchRounds; ++round) {
    if (!watch()) return;
  }
}

bool FileChangeWatcher::watch() {
  QStringList wanted;
  const QString file = internal::toQString(file_);
  const std::optional<FileIdentity> identity = internal::identityOf(file_);
  if (identity) wanted << file;
  // A file replaced by a rename while some program still holds the old one open is not gone
  // for the system: the watch stays on the old file, which never changes again, and writes
  // to the new one would go unseen. The watch follows the file at the path.
  if (watcher_->files().contains(file) && identity != watchedFile_) watcher_->removePath(file);
  watchedFile_ = identity;
  const std::filesystem::path folder = internal::nearestExistingFolder(file_);
  if (!folder.empty()) wanted << internal::toQString(folder);

  QStringList stale = watcher_->files() + watcher_->directories();
  for (const QString& path : wanted) stale.removeAll(path);
  if (!stale.isEmpty()) watcher_->removePaths(stale);
  QStringList missing;
  for (const QString& path : wanted) {
    if (!watcher_->files().contains(path) && !watcher_->directories().contains(path)) {
      missing << path;
    }
  }
  if (missing.isEmpty()) return false;
  watcher_->addPaths(missing);
  return internal::nearestExistingFolder(file_) != folder ||
         internal::identityOf(file_) != identity;
}

void FileChangeWatcher::onEvent() {
  // A renamed-over file drops out of the watch and a new folder may have appeared.
  rearm();
  settle_->start();
}

}  // namespace quillo
