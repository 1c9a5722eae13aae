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

QString toQString(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

bool exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// The device and inode of the file at `path`, absent when there is none.
std::optional<FileChangeWatcher::FileIdentity> identityOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileChangeWatcher::FileIdentity{status.st_dev, status.st_ino};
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
  connect(settle_.get(), &QTimer::timeout, this, [this] { changed_(); });
  connect(watcher_.get(), &QFileSystemWatcher::fileChanged, this, [this] { onEvent(); });
  connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, this, [this] { onEvent(); });
  rearm();
}

FileChangeWatcher::~FileChangeWatcher() = default;

void FileChangeWatcher::rearm() {
  QStringList wanted;
  const QString file = internal::toQString(file_);
  const std::optional<FileIdentity> identity = internal::identityOf(file_);
  if (identity) wanted << file;
  // A file replaced by a rename while some program still holds the old one open is not gone
  // for the system: the watch stays on the old file, which never changes again, and writes
  // to the new one would go unseen. The watch follows the file at the path.
  if (watcher_->files().contains(file) && identity != watchedFile_) watcher_->removePath(file);
  watchedFile_ = identity;
  std::filesystem::path folder = file_.parent_path();
  while (!folder.empty() && !internal::exists(folder) && folder != folder.parent_path()) {
    folder = folder.parent_path();
  }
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
  if (!missing.isEmpty()) watcher_->addPaths(missing);
}

void FileChangeWatcher::onEvent() {
  // A renamed-over file drops out of the watch and a new folder may have appeared.
  rearm();
  settle_->start();
}

}  // namespace quillo
