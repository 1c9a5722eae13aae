#include "app/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace quillo {
namespace internal {
namespace {

// The standard per-user store: $XDG_CONFIG_HOME/quillo/quillo.conf (else ~/.config/...).
constexpr const char* kStoreOrganization = "quillo";
constexpr const char* kStoreApplication = "quillo";

template <typename Choice>
struct ChoiceRow {
  Choice choice;
  std::string_view raw;
  std::string_view title;
};

constexpr std::array<ChoiceRow<Preferences::ModelChoice>, 3> kModelRows{{
    {Preferences::ModelChoice::base, "base", "Base (~150 MB, fastest)"},
    {Preferences::ModelChoice::small, "small", "Small (~500 MB)"},
    {Preferences::ModelChoice::largeTurbo, "large-v3_turbo", "Large v3 Turbo (~3 GB, best)"},
}};

constexpr std::array<ChoiceRow<Preferences::TranscriptionMode>, 2> kModeRows{{
    {Preferences::TranscriptionMode::live, "live", "Live (as you speak)"},
    {Preferences::TranscriptionMode::batch, "batch", "After recording"},
}};

using L = Preferences::LanguageChoice;
constexpr std::array<ChoiceRow<L>, 17> kLanguageRows{{
    {L::automatic, "auto", "Auto-detect \u2192 English"},
    {L::en, "en", "English"},
    {L::ru, "ru", "Русский"},
    {L::es, "es", "Español"},
    {L::fr, "fr", "Français"},
    {L::de, "de", "Deutsch"},
    {L::it, "it", "Italiano"},
    {L::pt, "pt", "Português"},
    {L::zh, "zh", "中文"},
    {L::ja, "ja", "日本語"},
    {L::ko, "ko", "한국어"},
    {L::ar, "ar", "العربية"},
    {L::hi, "hi", "हिन्दी"},
    {L::tr, "tr", "Türkçe"},
    {L::uk, "uk", "Українська"},
    {L::pl, "pl", "Polski"},
    {L::nl, "nl", "Nederlands"},
}};

using S = Preferences::ShortcutChoice;
// U+2325 option, U+2318 command, U+2303 control, U+21E7 shift, U+00D7 times.
constexpr std::array<ChoiceRow<S>, 7> kShortcutRows{{
    {S::optionSpace, "optionSpace", "\u2325 Space"},
    {S::doubleRightCmd, "doubleRightCmd", "Right \u2318 \u00d7 2"},
    {S::ctrlShiftSpace, "ctrlShiftSpace", "\u2303\u21e7 Space"},
    {S::doubleRightOption, "doubleRightOption", "Right \u2325 \u00d7 2"},
    {S::ctrlOptionSpace, "ctrlOptionSpace", "\u2303\u2325 Space"},
    {S::optionShiftS, "optionShiftS", "\u2325\u21e7 S"},
    {S::f5, "f5", "F5"},
}};

// Each table lists its cases in declaration order, so a case's value is its row index.
template <typename Choice, std::size_t N>
constexpr bool rowsInDeclarationOrder(const std::array<ChoiceRow<Choice>, N>& rows) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].choice) != i) return false;
  }
  return true;
}
static_assert(rowsInDeclarationOrder(kModelRows));
static_assert(rowsInDeclarationOrder(kModeRows));
static_assert(rowsInDeclarationOrder(kLanguageRows));
static_assert(rowsInDeclarationOrder(kShortcutRows));

template <typename Choice, std::size_t N>
constexpr std::array<Choice, N> casesOf(const std::array<ChoiceRow<Choice>, N>& rows) {
  std::array<Choice, N> cases{};
  for (std::size_t i = 0; i < N; ++i) cases[i] = rows[i].choice;
  return cases;
}

constexpr auto kModelCases = casesOf(kModelRows);
constexpr auto kModeCases = casesOf(kModeRows);
constexpr auto kLanguageCases = casesOf(kLanguageRows);
constexpr auto kShortcutCases = casesOf(kShortcutRows);

QString toQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// How a Boolean reads when the store holds text written by another program: "true", "yes"
// or a non-zero integer are true; "false", "no" or zero are false; anything else is not a
// Boolean (nullopt).
std::optional<bool> boolFromVariant(const QVariant& value) {
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  bool ok = false;
  if (value.typeId() != QMetaType::QString && value.typeId() != QMetaType::QByteArray) {
    const qlonglong n = value.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n != 0;
  }
  const QString text = value.toString().trimmed().toLower();
  if (text == QLatin1String("true") || text == QLatin1String("yes")) return true;
  if (text == QLatin1String("false") || text == QLatin1String("no")) return false;
  const qlonglong n = text.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return n != 0;
}

// A stored value as a log line shows it: a list (an unquoted comma in the file) as its items,
// and control characters (an escaped line break) as blanks, so the line stays one line; past
// kMaxShownCharacters characters it is cut, with an ellipsis and the value's whole length.
std::string shownValue(const QVariant& value) {
  QString shown = value.typeId() == QMetaType::QStringList
                      ? value.toStringList().join(QStringLiteral(", "))
                      : value.toString();
  for (QChar& c : shown) {
    if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
  }
  const auto characters = static_cast<std::size_t>(shown.toUcs4().size());
  if (characters <= Preferences::kMaxShownCharacters) return shown.toStdString();
  qsizetype cut = 0;
  for (std::size_t kept = 0; kept < Preferences::kMaxShownCharacters; ++kept) {
    cut += shown.at(cut).isHighSurrogate() && cut + 1 < shown.size() ? 2 : 1;
  }
  return shown.left(cut).toStdString() + "\u2026 (" + std::to_string(characters) + " characters)";
}

// The keys Quillo reads; any other key in the file is told as unknown.
constexpr std::array<std::string_view, 5> kKnownKeys{
    Preferences::kModelKey, Preferences::kModeKey, Preferences::kLanguageKey,
    Preferences::kShortcutKey, Preferences::kAutoSubmitKey};

// The most unknown keys told one by one at each change of the file; one more line counts the
// rest, so that a file full of them cannot flood the log.
constexpr std::size_t kMaxToldUnknownKeys = 10;

// What a file that is not a regular file is, as a message names it.
std::string_view fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

}  // namespace
}  // namespace internal

std::string Preferences::standardFile() {
  // Where QSettings keeps the organization's application file.
  return (QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
          QStringLiteral("/%1/%2.conf")
              .arg(QLatin1String(internal::kStoreOrganization),
                   QLatin1String(internal::kStoreApplication)))
      .toStdString();
}

Preferences& Preferences::shared() {
  // Never destroyed: other threads may still read settings while the process exits.
  static Preferences* const instance = std::make_unique<Preferences>(standardFile()).release();
  return *instance;
}

Preferences::Preferences(std::unique_ptr<QSettings> store, LinePrinter print)
    : file_(store->fileName().toStdString()),
      defaults_(std::move(store)),
      print_(std::move(print)) {}
Preferences::Preferences(std::string file, LinePrinter print)
    : file_(std::move(file)), print_(std::move(print)) {}
Preferences::~Preferences() = default;

std::optional<std::string> Preferences::fileProblem() const {
  // Opening a named pipe for reading would wait for a writer: nothing waits before the check.
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  fileStamp_ = {};
  if (fd < 0) {
    const int error = errno;
    // No file there (none yet, or a file stands where its folder would be): the defaults,
    // nothing to tell; a write says why it cannot make one.
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    return "it is not a file Quillo may read (" + std::generic_category().message(error) + ")";
  }
  struct stat status {};
  const bool known = ::fstat(fd, &status) == 0;
  ::close(fd);
  if (!known) return std::nullopt;
  fileStamp_ = {static_cast<std::int64_t>(status.st_dev),
                static_cast<std::int64_t>(status.st_ino),
                status.st_size,
                status.st_mtim.tv_sec,
                status.st_mtim.tv_nsec,
                status.st_ctim.tv_sec,
                status.st_ctim.tv_nsec};
  if (!S_ISREG(status.st_mode)) {
    return "it is " + std::string(internal::fileKind(status.st_mode)) + ", not a regular file";
  }
  if (static_cast<std::uintmax_t>(status.st_size) > kMaxFileBytes) {
    return "it holds " + std::to_string(status.st_size) + " bytes, more than the limit of " +
           std::to_string(kMaxFileBytes) + " bytes for a settings file";
  }
  return std::nullopt;
}

QSettings* Preferences::readableStore(std::optional<std::string>& told) const {
  std::optional<std::string> problem = fileProblem();
  if (!problem) {
    toldProblem_.reset();
    if (!defaults_) {
      defaults_ = std::make_unique<QSettings>(QString::fromStdString(file_), QSettings::IniFormat);
    }
    return defaults_.get();
  }
  if (toldProblem_ != problem) {
    toldProblem_ = problem;
    told = "[Quillo] The settings file " + file_ + " is not read: " + *problem +
           "; the default settings apply until it is one";
  }
  return nullptr;
}

std::vector<std::string> Preferences::unknownKeyLines(const QSettings& store) const {
  // Each key as a line shows it, with its value as shown.
  std::map<std::string, std::string, std::less<>> unknown;
  for (const QString& key : store.allKeys()) {
    const std::string name = key.toStdString();
    if (std::ranges::find(internal::kKnownKeys, name) != internal::kKnownKeys.end()) continue;
    unknown.emplace(internal::shownValue(key), internal::shownValue(store.value(key)));
  }
  std::vector<std::string> lines;
  std::size_t untold = 0;
  for (const auto& [key, shown] : unknown) {
    const auto told = toldUnknown_.find(key);
    if (told != toldUnknown_.end() && told->second == shown) continue;
    if (lines.size() == internal::kMaxToldUnknownKeys) {
      ++untold;
      continue;
    }
    lines.push_back("[Quillo] Unknown setting " + key + "=\"" + shown +
                    "\" ignored; the settings are model, mode, language, shortcut and autoSubmit");
  }
  if (untold > 0) {
    lines.push_back("[Quillo] " + std::to_string(untold) + " more unknown setting" +
                    (untold == 1 ? "" : "s") + " ignored");
  }
  toldUnknown_ = std::move(unknown);
  return lines;
}

Preferences::Stored Preferences::read(std::string_view key) const {
  std::optional<std::string> told;
  std::vector<std::string> unknownKeys;
  QVariant value;
  {
    std::lock_guard lock(mutex_);
    if (QSettings* store = readableStore(told)) {
      store->sync();  // pick up changes made by other programs since the last read
      value = store->value(internal::toQString(key));
      // The keys are looked over again only when the file changed.
      if (fileStamp_ != scannedStamp_) {
        unknownKeys = unknownKeyLines(*store);
        scannedStamp_ = fileStamp_;
      }
    }
  }
  if (told) print_(*told);
  for (const std::string& line : unknownKeys) print_(line);
  if (!value.isValid()) return {};
  Stored stored;
  stored.present = true;
  stored.shown = internal::shownValue(value);
  // Only text is a stored choice; a list or a number never matches a raw value.
  if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
    stored.text = value.toString().toStdString();
  }
  stored.flag = internal::boolFromVariant(value);
  return stored;
}

template <typename Choice>
Choice Preferences::readChoice(std::string_view key, Choice fallback) const {
  const Stored stored = read(key);
  const std::optional<Choice> choice =
      stored.text ? choiceFromRawValue<Choice>(*stored.text) : std::nullopt;
  noteRead(key, stored, choice.has_value(), rawValue(fallback));
  return choice.value_or(fallback);
}

void Preferences::noteRead(std::string_view key, const Stored& stored, bool recognised,
                           std::string_view used) const {
  {
    std::lock_guard lock(mutex_);
    const auto told = toldIgnored_.find(key);
    if (!stored.present || recognised) {
      if (told != toldIgnored_.end()) toldIgnored_.erase(told);
      return;
    }
    // Every read goes to the store (a key event reads the shortcut): tell each value once.
    if (told != toldIgnored_.end() && told->second == stored.shown) return;
    toldIgnored_.insert_or_assign(std::string(key), stored.shown);
  }
  print_("[Quillo] Unrecognised setting " + std::string(key) + "=\"" + stored.shown +
         "\" ignored; using \"" + std::string(used) + "\"");
}

bool Preferences::write(std::string_view key, const QVariant& value) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    const QString name = internal::toQString(key);
    // A write reads the file first (to keep the other keys): one that may not be read is
    // not written either.
    failure = fileProblem();
    if (!failure) {
      // A store object of its own for each write: QSettings keeps the first error it met for
      // good, and a value set on a store that cannot save it would still be read back from
      // memory as if saved. Both objects share the file's cache, so reads see what is written.
      QSettings writer(QString::fromStdString(file_), QSettings::IniFormat);
      if (!writer.isWritable()) {
        failure = "the file or its folder cannot be written";
      } else {
        const QVariant previous = writer.value(name);
        writer.setValue(name, value);
        writer.sync();
        if (writer.status() != QSettings::NoError) {
          failure = writer.status() == QSettings::FormatError
                        ? "the file is not in a format Quillo can read"
                        : "writing the file failed";
          // Reads must not show the value that never reached the file.
          if (previous.isValid()) {
            writer.setValue(name, previous);
          } else {
            writer.remove(name);
          }
        }
      }
    }
  }
  if (!failure) return true;
  print_("[Quillo] Could not save the setting \"" + std::string(key) + "\" to " + storeFile() +
         ": " + *failure);
  return false;
}

std::string Preferences::storeFile() const {
  return file_;
}

Preferences::ModelChoice Preferences::model() const {
  return readChoice(kModelKey, ModelChoice::base);
}
bool Preferences::setModel(ModelChoice value) {
  return write(kModelKey, internal::toQString(rawValue(value)));
}

Preferences::TranscriptionMode Preferences::mode() const {
  return readChoice(kModeKey, TranscriptionMode::live);
}
bool Preferences::setMode(TranscriptionMode value) {
  return write(kModeKey, internal::toQString(rawValue(value)));
}

Preferences::LanguageChoice Preferences::language() const {
  return readChoice(kLanguageKey, LanguageChoice::automatic);
}
bool Preferences::setLanguage(LanguageChoice value) {
  return write(kLanguageKey, internal::toQString(rawValue(value)));
}

Preferences::ShortcutChoice Preferences::shortcut() const {
  return readChoice(kShortcutKey, ShortcutChoice::f5);
}
bool Preferences::setShortcut(ShortcutChoice value) {
  return write(kShortcutKey, internal::toQString(rawValue(value)));
}

bool Preferences::autoSubmit() const {
  const Stored stored = read(kAutoSubmitKey);
  noteRead(kAutoSubmitKey, stored, stored.flag.has_value(), "false");
  return stored.flag.value_or(false);
}
bool Preferences::setAutoSubmit(bool value) {
  return write(kAutoSubmitKey, value);
}

std::string_view rawValue(Preferences::ModelChoice c) {
  return internal::kModelRows[static_cast<std::size_t>(c)].raw;
}
std::string_view rawValue(Preferences::TranscriptionMode c) {
  return internal::kModeRows[static_cast<std::size_t>(c)].raw;
}
std::string_view rawValue(Preferences::LanguageChoice c) {
  return internal::kLanguageRows[static_cast<std::size_t>(c)].raw;
}
std::string_view rawValue(Preferences::ShortcutChoice c) {
  return internal::kShortcutRows[static_cast<std::size_t>(c)].raw;
}
std::string_view title(Preferences::ModelChoice c) {
  return internal::kModelRows[static_cast<std::size_t>(c)].title;
}
std::string_view title(Preferences::TranscriptionMode c) {
  return internal::kModeRows[static_cast<std::size_t>(c)].title;
}
std::string_view title(Preferences::LanguageChoice c) {
  return internal::kLanguageRows[static_cast<std::size_t>(c)].title;
}
std::string_view title(Preferences::ShortcutChoice c) {
  return internal::kShortcutRows[static_cast<std::size_t>(c)].title;
}

template <>
std::span<const Preferences::ModelChoice> allCases<Preferences::ModelChoice>() {
  return internal::kModelCases;
}
template <>
std::span<const Preferences::TranscriptionMode> allCases<Preferences::TranscriptionMode>() {
  return internal::kModeCases;
}
template <>
std::span<const Preferences::LanguageChoice> allCases<Preferences::LanguageChoice>() {
  return internal::kLanguageCases;
}
template <>
std::span<const Preferences::ShortcutChoice> allCases<Preferences::ShortcutChoice>() {
  return internal::kShortcutCases;
}

}  // namespace quillo
