#include "app/menu_model.h"

#include <string_view>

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
  item.title = std::move(title);
  item.tag = tag;
  return item;  // no action, so it shows as disabled text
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
    item.checked = rawValue(c) == rawValue(current);
    parent.submenu.push_back(std::move(item));
  }
  return parent;
}

}  // namespace
}  // namespace internal

std::string statusLineText(const MenuInputs& in) {
  if (!in.accessibilityGranted) return "Waiting for Accessibility access...";
  if (!in.modelState.isReady()) return "Loading model...";
  const std::string_view shortcut = title(in.shortcut);
  if (in.isRecording) return "Recording... (" + std::string(shortcut) + " to stop)";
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
  menu.push_back(textLine(modelStatusText(in.modelState, in.model), kModelStatusLineTag));
  menu.push_back(separator());
  menu.push_back(actionItem("Check for Updates...", MenuAction::checkForUpdates));
  menu.push_back(separator());
  MenuItem quit = actionItem("Quit Quillo", MenuAction::quitApp);
  quit.keyEquivalent = "q";
  menu.push_back(std::move(quit));
  return menu;
}

}  // namespace quillo
