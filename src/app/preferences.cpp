#include "app/preferences.h"

#include <QSettings>
#include <QString>
#include <QVariant>
#include <array>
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
// and control characters (an escaped line break) as blanks, so the line stays one line.
std::string shownValue(const QVariant& value) {
  QString shown = value.typeId() == QMetaType::QStringList
                      ? value.toStringList().join(QStringLiteral(", "))
                      : value.toString();
  for (QChar& c : shown) {
    if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
  }
  return shown.toStdString();
}

}  // namespace
}  // namespace internal

Preferences& Preferences::shared() {
  // Never destroyed: other threads may still read settings while the process exits.
  static Preferences* const instance = overStandardStore(printLine).release();
  return *instance;
}

std::unique_ptr<Preferences> Preferences::overStandardStore(LinePrinter print) {
  return std::make_unique<Preferences>(
      std::make_unique<QSettings>(internal::kStoreOrganization, internal::kStoreApplication),
      std::move(print));
}

Preferences::Preferences(std::unique_ptr<QSettings> store, LinePrinter print)
    : defaults_(std::move(store)), print_(std::move(print)) {}
Preferences::~Preferences() = default;

Preferences::Stored Preferences::read(std::string_view key) const {
  std::lock_guard lock(mutex_);
  defaults_->sync();  // pick up changes made by other programs since the last read
  const QVariant value = defaults_->value(internal::toQString(key));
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
    // A store object of its own for each write: QSettings keeps the first error it met for
    // good, and a value set on a store that cannot save it would still be read back from
    // memory as if saved. Both objects share the file's cache, so reads see what is written.
    QSettings writer(defaults_->fileName(), defaults_->format());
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
  if (!failure) return true;
  print_("[Quillo] Could not save the setting \"" + std::string(key) + "\" to " + storeFile() +
         ": " + *failure);
  return false;
}

std::string Preferences::storeFile() const {
  std::lock_guard lock(mutex_);
  return defaults_->fileName().toStdString();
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
