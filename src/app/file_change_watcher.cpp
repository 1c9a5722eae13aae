#include "app/file_change_watcher.h"

#include <QFileSystemWatcher>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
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
  if (internal::exists(file_)) wanted << internal::toQString(file_);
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
