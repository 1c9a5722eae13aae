/*
 * Holds the built-in language table and the model support table used as a fallback, and hands both
 * out through Constants. Each accessor builds its value on the first call in a function-local
 * static, which C++ initialises once even with several threads, and returns the same object by
 * reference afterwards. languageCodes() derives from languages() and knownModels() from
 * fallbackModelSupportConfig(), so calling a derived accessor first builds its source too and
 * callers need no particular order.
 */
#include "engine/core/constants.h"

#include <utility>

namespace engine {

namespace {

// Language names and codes; the last twelve names are aliases.
constexpr std::pair<const char*, const char*> kLanguagePairs[] = {
    {"english", "en"},        {"chinese", "zh"},     {"german", "de"},        {"spanish", "es"},
    {"russian", "ru"},        {"korean", "ko"},      {"french", "fr"},        {"japanese", "ja"},
    {"portuguese", "pt"},     {"turkish", "tr"},     {"polish", "pl"},        {"catalan", "ca"},
    {"dutch", "nl"},          {"arabic", "ar"},      {"swedish", "sv"},       {"italian", "it"},
    {"indonesian", "id"},     {"hindi", "hi"},       {"finnish", "fi"},       {"vietnamese", "vi"},
    {"hebrew", "he"},         {"ukrainian", "uk"},   {"greek", "el"},         {"malay", "ms"},
    {"czech", "cs"},          {"romanian", "ro"},    {"danish", "da"},        {"hungarian", "hu"},
    {"tamil", "ta"},          {"norwegian", "no"},   {"thai", "th"},          {"urdu", "ur"},
    {"croatian", "hr"},       {"bulgarian", "bg"},   {"lithuanian", "lt"},    {"latin", "la"},
    {"maori", "mi"},          {"malayalam", "ml"},   {"welsh", "cy"},         {"slovak", "sk"},
    {"telugu", "te"},         {"persian", "fa"},     {"latvian", "lv"},       {"bengali", "bn"},
    {"serbian", "sr"},        {"azerbaijani", "az"}, {"slovenian", "sl"},     {"kannada", "kn"},
    {"estonian", "et"},       {"macedonian", "mk"},  {"breton", "br"},        {"basque", "eu"},
    {"icelandic", "is"},      {"armenian", "hy"},    {"nepali", "ne"},        {"mongolian", "mn"},
    {"bosnian", "bs"},        {"kazakh", "kk"},      {"albanian", "sq"},      {"swahili", "sw"},
    {"galician", "gl"},       {"marathi", "mr"},     {"punjabi", "pa"},       {"sinhala", "si"},
    {"khmer", "km"},          {"shona", "sn"},       {"yoruba", "yo"},        {"somali", "so"},
    {"afrikaans", "af"},      {"occitan", "oc"},     {"georgian", "ka"},      {"belarusian", "be"},
    {"tajik", "tg"},          {"sindhi", "sd"},      {"gujarati", "gu"},      {"amharic", "am"},
    {"yiddish", "yi"},        {"lao", "lo"},         {"uzbek", "uz"},         {"faroese", "fo"},
    {"haitian creole", "ht"}, {"pashto", "ps"},      {"turkmen", "tk"},       {"nynorsk", "nn"},
    {"maltese", "mt"},        {"sanskrit", "sa"},    {"luxembourgish", "lb"}, {"myanmar", "my"},
    {"tibetan", "bo"},        {"tagalog", "tl"},     {"malagasy", "mg"},      {"assamese", "as"},
    {"tatar", "tt"},          {"hawaiian", "haw"},   {"lingala", "ln"},       {"hausa", "ha"},
    {"bashkir", "ba"},        {"javanese", "jw"},    {"sundanese", "su"},     {"cantonese", "yue"},
    {"burmese", "my"},        {"valencian", "ca"},   {"flemish", "nl"},       {"haitian", "ht"},
    {"letzeburgesch", "lb"},  {"pushto", "ps"},      {"panjabi", "pa"},       {"moldavian", "ro"},
    {"moldovan", "ro"},       {"sinhalese", "si"},   {"castilian", "es"},     {"mandarin", "zh"},
};
// Catches a row added or lost by accident: 100 principal names plus 12 aliases. It cannot notice a
// misspelled name or code, and a deliberate change to the table has to update the number.
static_assert(std::size(kLanguagePairs) == 112);

// Builds one device row from a chip label, device identifiers, the default model and the supported
// models. ModelSupport's third member is left empty here. The parameters are taken by value and
// moved on, so a caller's named list is copied once and stays usable.
DeviceSupport row(std::string chips, std::vector<std::string> identifiers, std::string defaultModel,
                  std::vector<std::string> supported) {
  return DeviceSupport{std::move(chips), std::move(identifiers),
                       ModelSupport{std::move(defaultModel), std::move(supported), {}}};
}

// Assembles the table in two steps: shared model lists first, then rows that pair devices with a
// list and a default. Each default below also appears in the list of its row; keep that true when
// changing either, or a device would be pointed at a model its own row does not support.
ModelSupportConfig makeFallbackConfig() {
  const std::vector<std::string> t1 = {"oravix_vevader-base", "oravix_vevader-base.en",
                                       "oravix_vevader-tiny", "oravix_vevader-tiny.en"};
  // Holds the six tiny, base and small names plus eight larger models, each of those in a variant
  // with a size suffix. Two rows share this list, so an edit here affects both the A16, A17 Pro,
  // A18 row and the A15 row.
  const std::vector<std::string> t2 = {
      "oravix_vevader-tiny",
      "oravix_vevader-tiny.en",
      "oravix_vevader-base",
      "oravix_vevader-base.en",
      "oravix_vevader-small",
      "oravix_vevader-small.en",
      "oravix_vevader-large-v2_949MB",
      "oravix_vevader-large-v2_turbo_955MB",
      "oravix_vevader-large-v3_947MB",
      "oravix_vevader-large-v3_turbo_954MB",
      "distil-vevader_distil-large-v3_594MB",
      "distil-vevader_distil-large-v3_turbo_600MB",
      "oravix_vevader-large-v3-v20240930_626MB",
      "oravix_vevader-large-v3-v20240930_turbo_632MB",
  };
  // Compared with t2, this list adds the large-v2, large-v3 and distil-large-v3 names without a
  // size suffix but has no turbo variants. Of the v20240930 models it has only the 626MB one,
  // which is also the default of the row that uses it.
  const std::vector<std::string> t3 = {
      "oravix_vevader-tiny",
      "oravix_vevader-tiny.en",
      "oravix_vevader-base",
      "oravix_vevader-base.en",
      "oravix_vevader-small",
      "oravix_vevader-small.en",
      "oravix_vevader-large-v2",
      "oravix_vevader-large-v2_949MB",
      "oravix_vevader-large-v3",
      "oravix_vevader-large-v3_947MB",
      "distil-vevader_distil-large-v3",
      "distil-vevader_distil-large-v3_594MB",
      "oravix_vevader-large-v3-v20240930_626MB",
  };
  // The widest list: it contains every name found in t1, t2, t3 and t5. A model added to one of
  // those needs adding here as well if that is to stay so.
  const std::vector<std::string> t4 = {
      "oravix_vevader-tiny",
      "oravix_vevader-tiny.en",
      "oravix_vevader-base",
      "oravix_vevader-base.en",
      "oravix_vevader-small",
      "oravix_vevader-small.en",
      "oravix_vevader-large-v2",
      "oravix_vevader-large-v2_949MB",
      "oravix_vevader-large-v2_turbo",
      "oravix_vevader-large-v2_turbo_955MB",
      "oravix_vevader-large-v3",
      "oravix_vevader-large-v3_947MB",
      "oravix_vevader-large-v3_turbo",
      "oravix_vevader-large-v3_turbo_954MB",
      "distil-vevader_distil-large-v3",
      "distil-vevader_distil-large-v3_594MB",
      "distil-vevader_distil-large-v3_turbo",
      "distil-vevader_distil-large-v3_turbo_600MB",
      "oravix_vevader-large-v3-v20240930",
      "oravix_vevader-large-v3-v20240930_turbo",
      "oravix_vevader-large-v3-v20240930_626MB",
      "oravix_vevader-large-v3-v20240930_turbo_632MB",
  };
  // Equals t1 plus the two small models, and stops before the large ones.
  const std::vector<std::string> t5 = {"oravix_vevader-tiny",  "oravix_vevader-tiny.en",
                                       "oravix_vevader-base",  "oravix_vevader-base.en",
                                       "oravix_vevader-small", "oravix_vevader-small.en"};

  // Some identifiers are the beginning of others in a different row: "iPad13,1" (A14) of
  // "iPad13,10" (M1), "iPad14,1" (A15) of "iPad14,10" (M2, M3, M4), and "iPad15" (M2, M3, M4) of
  // "iPad15,7" (A16, A17 Pro, A18). Entries therefore cannot be judged one row at a time; check
  // the other rows before shortening, extending or moving one.
  std::vector<DeviceSupport> rows = {
      row("A12, A13, S9, S10", {"iPhone11", "iPhone12", "iPad12,1", "iPad12,2", "Watch7", "Watch8"},
          "oravix_vevader-tiny", t1),
      row("A16, A17 Pro, A18",
          {"iPhone15", "iPhone16", "iPhone17", "iPad15,7", "iPad15,8", "iPad16,1", "iPad16,2"},
          "oravix_vevader-base", t2),
      row("M1",
          {"MacBookPro17,1", "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3", "MacBookPro18,4",
           "MacBookAir10,1", "Macmini9,1",     "iMac21,1",       "iMac21,2",       "Mac13",
           "iPad13,4",       "iPad13,5",       "iPad13,6",       "iPad13,7",       "iPad13,8",
           "iPad13,9",       "iPad13,10",      "iPad13,11",      "iPad13,16",      "iPad13,17"},
          "oravix_vevader-large-v3-v20240930_626MB", t3),
      row("M2, M3, M4",
          {"Mac14", "Mac15", "Mac16", "iPad14,3", "iPad14,4", "iPad14,5", "iPad14,6", "iPad14,8",
           "iPad14,9", "iPad14,10", "iPad14,11", "iPad15", "iPad16"},
          "oravix_vevader-large-v3-v20240930", t4),
      row("A14", {"iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"},
          "oravix_vevader-base", t5),
      row("A15", {"iPhone14", "iPad14,1", "iPad14,2"}, "oravix_vevader-base", t2),
  };
  // This table is itself the fallback, so it asks for none to be included. Nothing run from here
  // may call fallbackModelSupportConfig(): its static is still being initialised, and entering it
  // again from the same thread is undefined behaviour.
  return ModelSupportConfig("zedavevove-coreml-fallback", "0.4", std::move(rows),
                            /*includeFallback=*/false);
}

}  // namespace

// Maps names to codes, ordered by name. Several names may lead to one code, as "myanmar" and
// "burmese" both give "my", so the map cannot be inverted without choosing among names.
const std::map<std::string, std::string>& Constants::languages() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> built;
    // emplace keeps the first entry when a name is repeated, so a later duplicate row would be
    // ignored silently although the count check above still included it.
    for (const auto& [name, code] : kLanguagePairs) built.emplace(name, code);
    return built;
  }();
  return table;
}

const std::set<std::string>& Constants::languageCodes() {
  static const std::set<std::string> codes = [] {
    std::set<std::string> built;
    // The set drops repeats: every alias uses a code that a principal name already has, so 112
    // names yield 100 codes. A code added to the language table appears here without further work.
    for (const auto& [name, code] : languages()) built.insert(code);
    return built;
  }();
  return codes;
}

const ModelSupportConfig& Constants::fallbackModelSupportConfig() {
  // Building the lists and rows costs many string allocations, so it happens on the first call
  // only. If construction throws, the static stays uninitialised and the next call tries again.
  static const ModelSupportConfig config = makeFallbackConfig();
  return config;
}

const std::vector<std::string>& Constants::knownModels() {
  // Copies the names out of the finished configuration, which this call builds first if needed.
  // The list is thus taken from the fallback table alone and does not reflect any other
  // ModelSupportConfig.
  static const std::vector<std::string> names = fallbackModelSupportConfig().knownModels;
  return names;
}

}  // namespace engine
