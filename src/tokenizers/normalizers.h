#pragma once
// Normalizers: rewrite a section of input text before it is pre-tokenized.
//
// NormalizerFactory::fromConfig builds one from its "normalizer" node by "type":
//
//   "Sequence"             NormalizerSequence      "normalizers" (list, required)
//   "Prepend"              PrependNormalizer       "prepend" ""
//   "Replace"              ReplaceNormalizer       "content" + "pattern" {"String" | "Regex"}
//   "Lowercase"            LowercaseNormalizer     full Unicode lower-casing
//   "NFD" "NFC" "NFKD" "NFKC"                      the normalization form
//   "Bert", "BertNormalizer"  BertNormalizer       "cleanText", "handleChineseChars",
//                                                  "lowercase" true; "stripAccents" = lowercase
//   "Precompiled"          PrecompiledNormalizer   a fixed rule set; the map is ignored
//   "StripAccents"         StripAccentsNormalizer  removes every nonspacing mark (Mn)
//   "Strip"                StripNormalizer         "stripLeft", "stripRight" true
//
// A node without a "type" text gives no normalizer (nullptr); any other type text, and the
// other malformed nodes, are rejected with TokenizerConfigError. Normalizers are immutable
// and thread-safe; normalize() never fails.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/config.h"
#include "tokenizers/string_replace_pattern.h"

namespace tokenizers {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // The normalized text, charged to the open HeldBytesBudget (what the step did not charge itself).
  std::string normalize(std::string_view text) const;
  std::string operator()(std::string_view text) const { return normalize(text); }
  // How errors name this step: "the Replace normalizer".
  const std::string& step() const { return step_; }

  // The step's own work, without the charge.
  virtual std::string normalizeText(std::string_view text) const = 0;

 private:
  friend struct NormalizerFactory;
  std::string step_ = "a normalizer";
};

struct NormalizerFactory {
  // nullptr when the node has no "type" text; throws TokenizerConfigError on a bad node.
  static std::shared_ptr<Normalizer> fromConfig(const hub::Config& config);

 private:
  static std::shared_ptr<Normalizer> build(const hub::Config& config);
};

class NormalizerSequence final : public Normalizer {
 public:
  explicit NormalizerSequence(const hub::Config& config);
  std::string normalizeText(std::string_view text) const override;

 private:
  std::vector<std::shared_ptr<Normalizer>> normalizers_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(const hub::Config& config);
  std::string normalizeText(std::string_view text) const override;

 private:
  std::string prepend_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  explicit ReplaceNormalizer(const hub::Config& config);
  std::string normalizeText(std::string_view text) const override;

 private:
  std::optional<StringReplacePattern> pattern_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  explicit LowercaseNormalizer(const hub::Config& /*config*/ = {}) {}
  std::string normalizeText(std::string_view text) const override;
};

class NFDNormalizer final : public Normalizer {
 public:
  explicit NFDNormalizer(const hub::Config& /*config*/ = {}) {}
  std::string normalizeText(std::string_view text) const override;
};

class NFCNormalizer final : public Normalizer {
 public:
  explicit NFCNormalizer(const hub::Config& /*config*/ = {}) {}
  std::string normalizeText(std::string_view text) const override;
};

class NFKDNormalizer final : public Normalizer {
 public:
  explicit NFKDNormalizer(const hub::Config& /*config*/ = {}) {}
  std::string normalizeText(std::string_view text) const override;
};

class NFKCNormalizer final : public Normalizer {
 public:
  explicit NFKCNormalizer(const hub::Config& /*config*/ = {}) {}
  std::string normalizeText(std::string_view text) const override;
};

class BertNormalizer final : public Normalizer {
 public:
  explicit BertNormalizer(const hub::Config& config);
  std::string normalizeText(std::string_view text) const override;

  bool shouldCleanText() const { return shouldCleanText_; }
  bool shouldHandleChineseChars() const { return shouldHandleChineseChars_; }
  bool shouldStripAccents() const { return shouldStripAccents_; }
  bool shouldLowercase() const { return shouldLowercase_; }

  // Tab, line feed and carriage return (a CR LF pair too) become one space; NUL, U+FFFD and
  // characters of category Cc, Cf, Cs, Co or Cn are removed; judged by the first scalar.
  static std::string cleanText(std::string_view text);
  // CJK ideographs get a space on each side.
  static std::string handleChineseChars(std::string_view text);
  // NFD, then the Combining Diacritical Marks (U+0300 to U+036F) removed; nothing recomposed.
  static std::string stripAccents(std::string_view text);

 private:
  bool shouldCleanText_;
  bool shouldHandleChineseChars_;
  bool shouldStripAccents_;
  bool shouldLowercase_;
};

class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(const hub::Config& /*config*/ = {}) {}
  std::string normalizeText(std::string_view text) const override;
};

// Removes every nonspacing mark (general category Mn) and recomposes nothing. Listed after an
// NFD step, it turns accented letters into their base letters.
class StripAccentsNormalizer final : public Normalizer {
 public:
  explicit StripAccentsNormalizer(const hub::Config& /*config*/ = {}) {}
  std::string normalizeText(std::string_view text) const override;
};

class StripNormalizer final : public Normalizer {
 public:
  explicit StripNormalizer(const hub::Config& config);
  std::string normalizeText(std::string_view text) const override;

 private:
  bool leftStrip_;
  bool rightStrip_;
};

}  // namespace tokenizers
