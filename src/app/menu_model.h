#pragma once
// The status menu as data: what rebuildMenu() shows for a given app state and settings,
// apart from the Qt widgets, so every state's menu can be checked without a display.
//
// Layout (top to bottom; "--" is a separator):
//
//   status line            (tag 100, disabled)
//   --
//   Model     > one item per ModelChoice         (checked = current setting)
//   Mode      > one item per TranscriptionMode
//   Language  > one item per LanguageChoice
//   Shortcut  > one item per ShortcutChoice
//   Settings  > Auto-submit in Terminal         (checked = autoSubmit)
//   --
//   model status line      (tag 200, disabled; an error's text goes on over up to three
//   ...                     more disabled lines, tag 0)
//   --
//   Check for Updates...
//   --
//   Quit Quillo            (Ctrl+Q)
//
// Invariants: a plain item is enabled exactly when it has an action, so the two status lines
// show as disabled text; submenu parents are enabled (they open their submenu). No line is
// wider than kMenuLineCharacters characters: a longer one keeps its start and end around a
// "…", and carries its whole text as its tool tip. A load error is the one text the user
// must read: it is wrapped at blanks over up to kMenuErrorLines lines, each word longer than
// kMenuWordCharacters (a folder) shortened in its middle, so the reason stays whole.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/model_state.h"
#include "app/preferences.h"
#include "app/shortcut_control.h"

namespace quillo {

// What a menu item does when chosen; `none` items only show text or open a submenu.
enum class MenuAction {
  none,
  selectModel,
  selectMode,
  selectLanguage,
  selectShortcut,
  toggleAutoSubmit,
  checkForUpdates,
  quitApp,
};

struct MenuItem {
  enum class Kind { item, separator, submenu };

  Kind kind = Kind::item;
  std::string title;
  MenuAction action = MenuAction::none;
  std::string representedObject;  // a choice's raw value, for the select actions
  bool checked = false;
  bool enabled = false;
  int tag = 0;                // 0 = no tag
  std::string keyEquivalent;  // "q" for quit; used with the Control key here
  std::string toolTip;        // the whole text of a shortened title; empty otherwise
  std::vector<MenuItem> submenu;

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// Everything a rebuild reads.
struct MenuInputs {
  bool accessibilityGranted = false;
  // Without access: the X extensions the display lacks ("XTest extension", "XTest and XInput2
  // extensions"; see missingExtensionsPhrase), empty while access may still come.
  std::string missingExtensions;
  ShortcutState shortcutState = ShortcutState::registered;  // of the last start
  bool isRecording = false;
  // The final transcription of a dictation is running.
  bool isProcessing = false;
  // Why the latest recording could not start, or why its microphone stopped mid-recording;
  // empty once one has started (and while its microphone records).
  std::string recordingError;
  // A press's start waits long for the sound server.
  bool isWaitingForMicrophone = false;
  ModelState modelState;
  Preferences::ModelChoice model = Preferences::ModelChoice::base;
  Preferences::TranscriptionMode mode = Preferences::TranscriptionMode::live;
  Preferences::LanguageChoice language = Preferences::LanguageChoice::automatic;
  Preferences::ShortcutChoice shortcut = Preferences::ShortcutChoice::f5;
  bool autoSubmit = false;
};

inline constexpr int kStatusLineTag = 100;
inline constexpr int kModelStatusLineTag = 200;
// A little wider than the widest fixed line ("Model: Large v3 Turbo (~3 GB, best) — Ready",
// 43), so only texts from outside (error descriptions) are ever shortened.
inline constexpr std::size_t kMenuLineCharacters = 64;
inline constexpr std::size_t kMenuErrorLines = 4;
inline constexpr std::size_t kMenuWordCharacters = 40;

// The first line, the first that applies: access (or the X extensions missing), a shortcut
// whose keys could not be grabbed, a failed or unfinished model load, then a start waiting for
// the sound server ("Waiting for sound server... (F5 to give up)"), recording ("Recording...
// (F5 to stop)", or "Microphone stopped (F5 to stop)" once its microphone ended), processing,
// a recording that could not start ("Recording error: " and why), or ready.
std::string statusLineText(const MenuInputs& in);
// The model line: "Model: Not loaded", "Model: Loading...", "Model: <title> — Ready",
// "Model: Error — <text>" (whole; the menu shortens it).
std::string modelStatusText(const ModelState& state, Preferences::ModelChoice model);
// `text` in at most `maxCharacters` characters (grapheme clusters): unchanged when it fits,
// else its start and end joined by "…".
//   elideMiddle("/home/me/Documents/models", 12) == "/home…models"
std::string elideMiddle(std::string_view text, std::size_t maxCharacters);
// `text` wrapped at blanks into lines of at most `width` characters, at most `maxLines` of
// them: a word longer than `maxWord` is shortened with elideMiddle, and text past the last
// line ends it with "…".
std::vector<std::string> wrapLines(std::string_view text, std::size_t width, std::size_t maxLines,
                                   std::size_t maxWord);
// The whole menu.
std::vector<MenuItem> buildMenuModel(const MenuInputs& in);

}  // namespace quillo
