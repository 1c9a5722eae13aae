#pragma once
// The five user settings, kept in a per-user QSettings store (~/.config/quillo/quillo.conf).
//
// Invariants:
//   * No defaults are registered in the store. Every read goes to the store (after a sync, so a
//     value changed by another program is seen at the next read) and maps an absent or
//     unrecognised stored value to the setting's default; nothing is cached.
//   * A choice is stored as its raw value string; a stored string is recognised only when it is
//     exactly (case-sensitively) one of the raw values. An unrecognised stored value stays in
//     the store until the user picks a value; one "[Quillo] " line names the key, the value
//     ignored and the value used, once for each such value a key takes. A key that is none of
//     the five (a misspelt "modle", a key in another section) gets such a line too, once for
//     each value it takes; at most ten are named at each change of the file, the rest counted.
//   * A write either reaches the file or changes nothing: a store that cannot be written (a
//     read-only or missing configuration folder, a full disk) keeps its old value, the setter
//     returns false and one "[Quillo] " line names the failure, so no caller shows a value
//     as saved that was not.
//   * The file is read as any input from outside is: only a regular file of at most
//     kMaxFileBytes (1 MiB) is read at all. Anything else (a named pipe, which would hold
//     every read, a folder, a device, a file past the bound, a file that cannot be opened for
//     reading) reads as no settings, the defaults, with one "[Quillo] " line saying what is
//     wrong with it; a write is refused with that reason. Each value a line shows is cut to
//     kMaxShownCharacters characters.
//   * Safe to use from any thread (one mutex around the store).
//
//   auto& prefs = quillo::Preferences::shared();
//   if (prefs.language() == Preferences::LanguageChoice::automatic) ...
//   prefs.setShortcut(Preferences::ShortcutChoice::doubleRightCmd);   // stores "doubleRightCmd"
//
// Each choice enumeration has rawValue(), title(), an all-cases list in menu order and a
// parse from raw value:
//
//   title(Preferences::ModelChoice::small)                      // "Small (~500 MB)"
//   choiceFromRawValue<Preferences::TranscriptionMode>("LIVE")         // nullopt: not a raw value

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/console.h"
#include "app/shortcut_matcher.h"

class QSettings;
class QVariant;

namespace quillo {

class Preferences {
 public:
  enum class ModelChoice { base, small, largeTurbo };
  enum class TranscriptionMode { live, batch };
  // `automatic` is the case whose raw value is "auto" (a C++ keyword).
  enum class LanguageChoice {
    automatic,
    en,
    ru,
    es,
    fr,
    de,
    it,
    pt,
    zh,
    ja,
    ko,
    ar,
    hi,
    tr,
    uk,
    pl,
    nl
  };
  using ShortcutChoice = quillo::ShortcutChoice;

  // The store keys.
  static constexpr std::string_view kModelKey = "model";
  static constexpr std::string_view kModeKey = "mode";
  static constexpr std::string_view kLanguageKey = "language";
  static constexpr std::string_view kShortcutKey = "shortcut";
  static constexpr std::string_view kAutoSubmitKey = "autoSubmit";

  // The most bytes a settings file may hold (a real one holds a few hundred).
  static constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;
  // The most characters of a stored value a line shows.
  static constexpr std::size_t kMaxShownCharacters = 64;

  // The process-wide preferences over the standard per-user store; created on first use.
  static Preferences& shared();
  // The standard per-user settings file: $XDG_CONFIG_HOME/quillo/quillo.conf, else
  // ~/.config/quillo/quillo.conf.
  static std::string standardFile();

  // Preferences over the given store (tests hand in a QSettings on a temporary file); write
  // failures are reported through `print`.
  explicit Preferences(std::unique_ptr<QSettings> store, LinePrinter print = printLine);
  // Preferences over the INI file `file`, which is opened only once it may be read.
  explicit Preferences(std::string file, LinePrinter print = printLine);
  ~Preferences();
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  // Each setter returns true when the value reached the store.
  ModelChoice model() const;
  bool setModel(ModelChoice value);
  TranscriptionMode mode() const;
  bool setMode(TranscriptionMode value);
  LanguageChoice language() const;
  bool setLanguage(LanguageChoice value);
  ShortcutChoice shortcut() const;
  bool setShortcut(ShortcutChoice value);
  bool autoSubmit() const;
  bool setAutoSubmit(bool value);

  // The file the settings live in (watched for changes made by other programs).
  std::string storeFile() const;

 private:
  // A stored value as read: text only when it is text, a Boolean only when it reads as one;
  // `shown` is how it reads in a line.
  struct Stored {
    bool present = false;
    std::optional<std::string> text;
    std::optional<bool> flag;
    std::string shown;
  };
  Stored read(std::string_view key) const;
  // What is wrong with the settings file for reading, or nullopt when it may be read (also
  // when it is missing). Under mutex_.
  std::optional<std::string> fileProblem() const;
  // The store when the file may be read (opened now if needed), else nullptr after telling
  // what is wrong (once per problem) through `told`. Under mutex_.
  QSettings* readableStore(std::optional<std::string>& told) const;
  // Lines telling each key of `store` that is none of the five, told once per key and value
  // (a key gone and written again is told again). Under mutex_.
  std::vector<std::string> unknownKeyLines(const QSettings& store) const;
  template <typename Choice>
  Choice readChoice(std::string_view key, Choice fallback) const;
  // Says once that `key` holds a value it ignores (when it does), and forgets a value that is
  // no longer there, so the same mistake made again is told again.
  void noteRead(std::string_view key, const Stored& stored, bool recognised,
                std::string_view used) const;
  bool write(std::string_view key, const QVariant& value);

  mutable std::mutex mutex_;
  std::string file_;
  // Opened on first use when the file could not be read at construction.
  mutable std::unique_ptr<QSettings> defaults_;
  LinePrinter print_;
  // The problem with the file last told about; cleared once the file reads again.
  mutable std::optional<std::string> toldProblem_;
  // Per key, the unrecognised value last told about.
  mutable std::map<std::string, std::string, std::less<>> toldIgnored_;
  // The unknown keys of the file as last looked over, with their values as shown.
  mutable std::map<std::string, std::string, std::less<>> toldUnknown_;
  // Which file, of what size and change times, fileProblem() last found (all zero for none),
  // and the one whose keys were last looked over. Under mutex_.
  using FileStamp = std::array<std::int64_t, 7>;
  mutable FileStamp fileStamp_{};
  mutable FileStamp scannedStamp_{};
};

// Raw value (the stored string) and menu title of each choice.
std::string_view rawValue(Preferences::ModelChoice choice);
std::string_view rawValue(Preferences::TranscriptionMode choice);
std::string_view rawValue(Preferences::LanguageChoice choice);
std::string_view rawValue(Preferences::ShortcutChoice choice);
std::string_view title(Preferences::ModelChoice choice);
std::string_view title(Preferences::TranscriptionMode choice);
std::string_view title(Preferences::LanguageChoice choice);
std::string_view title(Preferences::ShortcutChoice choice);

// Every case of a choice enumeration, in declaration (= menu) order.
template <typename Choice>
std::span<const Choice> allCases();
template <>
std::span<const Preferences::ModelChoice> allCases<Preferences::ModelChoice>();
template <>
std::span<const Preferences::TranscriptionMode> allCases<Preferences::TranscriptionMode>();
template <>
std::span<const Preferences::LanguageChoice> allCases<Preferences::LanguageChoice>();
template <>
std::span<const Preferences::ShortcutChoice> allCases<Preferences::ShortcutChoice>();

// The case whose raw value is exactly `raw`; nullopt for anything else (no case folding).
template <typename Choice>
std::optional<Choice> choiceFromRawValue(std::string_view raw) {
  for (Choice c : allCases<Choice>()) {
    if (rawValue(c) == raw) return c;
  }
  return std::nullopt;
}

}  // namespace quillo
