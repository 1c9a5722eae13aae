// Every title the menu shows has a font on this system that draws all of its characters, so no
// menu line turns into empty boxes (Hangul, Devanagari, Arabic, CJK, the shortcut symbols).
// fontconfig is what Qt asks for fallback fonts, so fc-list answers the same question.
#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <string>
#include <string_view>
#include <vector>

#include "app/preferences.h"

namespace quillo {
namespace {

constexpr int kFcListTimeoutMs = 30000;

// fc-list's pattern for fonts holding every code point of `text`: ":charset=41 42 ...".
QString charsetPattern(std::string_view text) {
  QStringList points;
  for (const char32_t c :
       QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4()) {
    if (c != U' ') points << QString::number(static_cast<unsigned>(c), 16);
  }
  return QStringLiteral(":charset=") + points.join(QLatin1Char(' '));
}

// The families of the installed fonts that cover every character of `text`.
QStringList fontsCovering(std::string_view text) {
  QProcess fcList;
  fcList.start(QStringLiteral("fc-list"), {charsetPattern(text), QStringLiteral("family")});
  if (!fcList.waitForFinished(kFcListTimeoutMs)) return {};
  return QString::fromUtf8(fcList.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

template <typename Choice>
void collectTitles(std::vector<std::string_view>& titles) {
  for (Choice c : allCases<Choice>()) titles.push_back(title(c));
}

TEST(MenuGlyphsTest, EveryChoiceTitleHasAFontForAllItsCharacters) {
  std::vector<std::string_view> titles;
  collectTitles<Preferences::ModelChoice>(titles);
  collectTitles<Preferences::TranscriptionMode>(titles);
  collectTitles<Preferences::LanguageChoice>(titles);
  collectTitles<Preferences::ShortcutChoice>(titles);
  for (std::string_view t : titles) {
    EXPECT_FALSE(fontsCovering(t).isEmpty())
        << "no installed font draws \"" << t << "\" (" << charsetPattern(t).toStdString()
        << "); scripts/install-deps lists the font packages";
  }
}

}  // namespace
}  // namespace quillo
