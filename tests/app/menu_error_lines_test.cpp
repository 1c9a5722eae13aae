// A failed model load sends the user to its reason, and the reason stays readable in the menu.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/menu_model.h"
#include "base/graphemes.h"

namespace quillo {
namespace {

// Access is granted here because a missing permission would take the status line before the model
// error could.
MenuInputs failedInputs(std::string error) {
  MenuInputs in;
  in.accessibilityGranted = true;
  in.modelState = ModelState::error(std::move(error));
  return in;
}

// The disabled text lines from the model status line on, up to the next separator.
std::vector<std::string> modelLines(const std::vector<MenuItem>& menu) {
  std::vector<std::string> lines;
  // Index 8 is the model status line: the status line, a separator, five submenus and a second
  // separator fill 0 to 7. A separator fails the kind test and a clickable item fails the action
  // test, so either one ends the run.
  for (std::size_t i = 8; i < menu.size() && menu[i].kind == MenuItem::Kind::item &&
                          menu[i].action == MenuAction::none;
       ++i) {
    lines.push_back(menu[i].title);
  }
  return lines;
}

TEST(MenuErrorLinesTest, TheStatusLinePointsToTheReasonAndTheReasonIsReadWhole) {
  const std::string folder =
      "/home/someone/Documents/modelhub/models/dadudevid/zedavevove-coreml/oravix_vevader-base";
  const std::string reason =
      "The model hub https://modelhub.co cannot be reached: its host is unknown; this machine "
      "may be offline.";
  const std::vector<MenuItem> menu = buildMenuModel(
      failedInputs(reason + " Without it, a model loads from its model folder " + folder));
  EXPECT_EQ(menu[0].title, "Model failed to load \u2014 the reason is below");
  EXPECT_EQ(menu[8].tag, kModelStatusLineTag);

  const std::vector<std::string> lines = modelLines(menu);
  ASSERT_GE(lines.size(), 2u);
  ASSERT_LE(lines.size(), kMenuErrorLines);
  std::string joined;
  for (const std::string& line : lines) {
    EXPECT_LE(base::graphemeCount(line), kMenuLineCharacters) << line;
    // Joining with one space undoes the breaks between words, so the reason can be searched for as
    // one string wherever the lines were broken.
    joined += (joined.empty() ? "" : " ") + line;
  }
  EXPECT_NE(joined.find(reason), std::string::npos) << joined;
  EXPECT_TRUE(joined.ends_with("oravix_vevader-base")) << "the folder's own name is kept";
  // Below the error lines the menu goes on as usual.
  EXPECT_EQ(menu[8 + lines.size()].kind, MenuItem::Kind::separator);
  EXPECT_EQ(menu[8 + lines.size() + 1].title, "Check for Updates...");
}

TEST(MenuErrorLinesTest, WrappingKeepsWordsWholeAndCutsOnlyPastTheLastLine) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;  // width 10, at most 3 lines, words of at most 8
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {"fits well", {"fits well"}},
      {"ten chars!", {"ten chars!"}},
      {"one two three four", {"one two", "three four"}},
      {"a /very/long/path end", {"a /ve\u2026path", "end"}},
      {"aa bb cc dd ee ff gg hh ii jj", {"aa bb cc", "dd ee ff", "gg hh ii\u2026"}},
      {"aaaa bbbbb cccc ddddd eeee fffff gg", {"aaaa bbbbb", "cccc ddddd", "eeee ffff\u2026"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> lines = wrapLines(c.text, 10, 3, 8);
    EXPECT_EQ(lines, c.lines);
    // The limit counts graphemes, as the ellipsis takes three bytes in UTF-8 but one place on the
    // line.
    for (const std::string& line : lines) EXPECT_LE(base::graphemeCount(line), 10u) << line;
  }
}

TEST(MenuErrorLinesTest, ARefusedDictationSaysWhyTheModelFailed) {
  EXPECT_EQ(notReadyLine(ModelState::error("The model folder /m is empty")),
            "[Quillo] Cannot dictate: the model failed to load: The model folder /m is empty");
}

}  // namespace
}  // namespace quillo
