#pragma once
// Tells the main thread when a file may have changed: written in place, replaced by a rename
// (the way QSettings and most editors save), created or removed by any program.
//
//   FileChangeWatcher watcher("/home/u/.config/quillo/quillo.conf", [] { reread(); });
//
// The file's folder is watched along with the file, so a file replaced by a rename, or one
// that does not exist yet, is still followed; while the folder itself is missing, its nearest
// existing ancestor is watched instead. A burst of events (a save writes a temporary file,
// renames it and removes a lock file) is reported once, after the burst settles. A report
// means "may have changed": callers compare what they read. Main thread only; the callback
// runs on the main thread's event loop and never after the watcher is destroyed.

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QFileSystemWatcher;
class QTimer;

namespace quillo {

class FileChangeWatcher : public QObject {
  Q_OBJECT

 public:
  FileChangeWatcher(std::filesystem::path file, std::function<void()> changed);
  ~FileChangeWatcher() override;
  FileChangeWatcher(const FileChangeWatcher&) = delete;
  FileChangeWatcher& operator=(const FileChangeWatcher&) = delete;

 public:
  // Which file a path names: device and inode.
  struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };

 private:
  // Watches the file and its folder (or the nearest existing ancestor) as they are now.
  void rearm();
  // One round of it: true when the path changed while the watches were placed.
  bool watch();
  void onEvent();

  std::filesystem::path file_;
  std::function<void()> changed_;
  std::unique_ptr<QFileSystemWatcher> watcher_;
  std::unique_ptr<QTimer> settle_;
  // The file the watch is on, as it was when the watch was set.
  std::optional<FileIdentity> watchedFile_;
};

}  // namespace quillo
