/*
 * Turns one set of app state and settings into the texts and items of the status menu.
 * buildMenuModel() puts the list together from top to bottom: the status line from
 * statusLineText(), the submenus, then the model line from modelStatusText(), which passes through
 * wrapLines() when the load failed. Both kinds of line end in textLine(), where elideMiddle()
 * bounds their width, counted in the characters that base::graphemeBoundaries() finds. Nothing is
 * kept between calls: the result depends on the arguments alone.
 */
#include "app/menu_model.h"

#include <algorithm>
#include <string_view>

#include "base/graphemes.h"

namespace quillo {
namespace internal {
namespace {

MenuItem separator() {
  MenuItem item;
  item.kind = MenuItem::Kind::separator;
  return item;
}

MenuItem textLine(std::string title, int tag) {
  MenuItem item;
  item.title = elideMiddle(title, kMenuLineCharacters);
  // Runs after the elided copy is made, since it moves the full title away; a title that fits gets
  // no tool tip.
  if (item.title != title) item.toolTip = std::move(title);
  item.tag = tag;
  return item;  // no action, so it shows as disabled text
}

// An empty result means the shortcut is registered; statusLineText() then goes on to its later
// checks.
std::string shortcutProblem(ShortcutState state, std::string_view shortcut) {
  switch (state) {
    case ShortcutState::registered:
      break;
    case ShortcutState::keysTaken:
      return "Shortcut " + std::string(shortcut) + " is taken by another program";
    case ShortcutState::keysMissing:
      return "Shortcut " + std::string(shortcut) + " has no key on this keyboard";
    case ShortcutState::failed:
      return "Shortcut " + std::string(shortcut) + " could not be registered";
  }
  return {};
}

MenuItem actionItem(std::string title, MenuAction action) {
  MenuItem item;
  item.title = std::move(title);
  item.action = action;
  item.enabled = true;
  return item;
}

template <typename Choice>
MenuItem choiceSubmenu(std::string title, MenuAction action, Choice current) {
  MenuItem parent;
  parent.kind = MenuItem::Kind::submenu;
  parent.title = std::move(title);
  parent.enabled = true;  // a submenu parent opens its submenu
  for (Choice c : allCases<Choice>()) {
    MenuItem item = actionItem(std::string(quillo::title(c)), action);
    item.representedObject = std::string(rawValue(c));
    // Compared by raw value, the same text the item carries as its choice, so the check mark and
    // what a click selects agree.
    item.checked = rawValue(c) == rawValue(current);
    parent.submenu.push_back(std::move(item));
  }
  return parent;
}

}  // namespace
}  // namespace internal

// Each test returns at once, so their order is the priority: a failed model hides a recording
// error, for example. recordingError is read twice: during a recording it only changes the
// wording, and once recording and processing are ruled out its text is shown.
std::string statusLineText(const MenuInputs& in) {
  if (!in.accessibilityGranted) {
    if (!in.missingExtensions.empty()) return "The X server has no " + in.missingExtensions;
    return "Waiting for Accessibility access...";
  }
  const std::string_view shortcut = title(in.shortcut);
  if (std::string problem = internal::shortcutProblem(in.shortcutState, shortcut);
      !problem.empty()) {
    return problem;
  }
  if (in.modelState.isError()) return "Model failed to load \u2014 the reason is below";
  if (!in.modelState.isReady()) return "Loading model...";
  if (in.isWaitingForMicrophone) {
    return "Waiting for sound server... (" + std::string(shortcut) + " to give up)";
  }
  if (in.isRecording) {
    // A non-empty error mid-recording is the microphone's end, as the indicator says.
    const char* what = in.recordingError.empty() ? "Recording... (" : "Microphone stopped (";
    return what + std::string(shortcut) + " to stop)";
  }
  if (in.isProcessing) return "Processing...";
  if (!in.recordingError.empty()) return "Recording error: " + in.recordingError;
  return "Ready (" + std::string(shortcut) + " to dictate)";
}

std::string modelStatusText(const ModelState& state, Preferences::ModelChoice model) {
  switch (state.kind()) {
    case ModelState::Kind::notLoaded:
      return "Model: Not loaded";
    case ModelState::Kind::loading:
      return "Model: Loading...";
    case ModelState::Kind::ready:
      return "Model: " + std::string(title(model)) + " \u2014 Ready";
    case ModelState::Kind::error:
      return "Model: Error \u2014 " + state.errorText();
  }
  return {};
}

std::string elideMiddle(std::string_view text, std::size_t maxCharacters) {
  constexpr std::string_view kEllipsis = "\u2026";
  // Byte offsets of the character starts plus the end of the text, so one entry more than there
  // are characters. Cutting only at these offsets never splits a character made of several bytes.
  const std::vector<std::size_t> bounds = base::graphemeBoundaries(text);
  const std::size_t characters = bounds.size() - 1;
  if (characters <= maxCharacters) return std::string(text);
  // Must precede the subtraction below, which would wrap around for an unsigned 0. A limit of 1
  // gives the ellipsis alone.
  if (maxCharacters == 0) return {};
  // The end keeps the odd character: a path's last folder says most.
  const std::size_t kept = maxCharacters - 1;
  // For the 25-character path "/home/me/Documents/models" and a limit of 12, kept is 11, head 5
  // and tail 6: "/home", the ellipsis, then the text from bounds[19], "models".
  const std::size_t head = kept / 2;
  const std::size_t tail = kept - head;
  std::string out(text.substr(0, bounds[head]));
  out += kEllipsis;
  out += text.substr(bounds[characters - tail]);
  return out;
}

// Fills each line with as many words as fit. Unless maxLines is 0, the result has at least one
// line, which is empty for an empty text.
std::vector<std::string> wrapLines(std::string_view text, std::size_t width, std::size_t maxLines,
                                   std::size_t maxWord) {
  std::vector<std::string> lines;
  if (maxLines == 0) return lines;
  std::string line;
  std::size_t lineCharacters = 0;
  bool cut = false;
  std::size_t at = 0;
  while (at <= text.size()) {
    // With no blank left, find() returns npos and end becomes the text's size; at then passes it
    // and the loop ends. Neighbouring blanks give empty pieces, which are skipped, so a run of
    // them becomes one space.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view piece = text.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    // Capped by width too, so a word always fits on a line of its own.
    const std::string word = elideMiddle(piece, std::min(maxWord, width));
    const std::size_t characters = base::graphemeBoundaries(word).size() - 1;
    // The 1 is the joining space. At width 64, a line of 60 characters still takes a word of 3 (60
    // + 1 + 3 = 64), but not one of 4.
    if (lineCharacters > 0 && lineCharacters + 1 + characters > width) {
      // The line being filled is the last one allowed, so it stays in `line` to get its ellipsis
      // after the loop.
      if (lines.size() + 1 == maxLines) {
        cut = true;
        break;
      }
      lines.push_back(std::move(line));
      line.clear();
      lineCharacters = 0;
    }
    if (lineCharacters > 0) {
      line += ' ';
      ++lineCharacters;
    }
    line += word;
    lineCharacters += characters;
  }
  if (cut) {
    // The last line ends where the text goes on: room for the "…" at its end.
    const std::vector<std::size_t> bounds = base::graphemeBoundaries(line);
    // At width 64, a line of 63 characters keeps them all; one of 64 is cut to 63 first.
    if (lineCharacters + 1 > width) line.resize(bounds[width - 1]);
    line += "\u2026";
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

std::vector<MenuItem> buildMenuModel(const MenuInputs& in) {
  using internal::actionItem;
  using internal::choiceSubmenu;
  using internal::separator;
  using internal::textLine;

  std::vector<MenuItem> menu;
  menu.push_back(textLine(statusLineText(in), kStatusLineTag));
  menu.push_back(separator());
  menu.push_back(choiceSubmenu("Model", MenuAction::selectModel, in.model));
  menu.push_back(choiceSubmenu("Mode", MenuAction::selectMode, in.mode));
  menu.push_back(choiceSubmenu("Language", MenuAction::selectLanguage, in.language));
  menu.push_back(choiceSubmenu("Shortcut", MenuAction::selectShortcut, in.shortcut));

  MenuItem settings;
  settings.kind = MenuItem::Kind::submenu;
  settings.title = "Settings";
  settings.enabled = true;
  MenuItem autoSubmit = actionItem("Auto-submit in Terminal", MenuAction::toggleAutoSubmit);
  autoSubmit.checked = in.autoSubmit;
  settings.submenu.push_back(std::move(autoSubmit));
  menu.push_back(std::move(settings));

  menu.push_back(separator());
  const std::string modelLine = modelStatusText(in.modelState, in.model);
  if (in.modelState.isError()) {
    const std::vector<std::string> lines =
        wrapLines(modelLine, kMenuLineCharacters, kMenuErrorLines, kMenuWordCharacters);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Only the first line carries the tag, so the tag stands for a single item however many
      // lines the error takes.
      MenuItem item = textLine(lines[i], i == 0 ? kModelStatusLineTag : 0);
      // Also covers a single line that differs from the full text because a word in it was
      // shortened.
      if (lines.size() > 1 || lines[i] != modelLine) item.toolTip = modelLine;
      menu.push_back(std::move(item));
    }
  } else {
    menu.push_back(textLine(modelLine, kModelStatusLineTag));
  }
  menu.push_back(separator());
  menu.push_back(actionItem("Check for Updates...", MenuAction::checkForUpdates));
  menu.push_back(separator());
  MenuItem quit = actionItem("Quit Quillo", MenuAction::quitApp);
  quit.keyEquivalent = "q";
  menu.push_back(std::move(quit));
  return menu;
}

}  // namespace quillo
