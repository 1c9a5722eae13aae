#pragma once
// The bound on the text one encode, or one decode, may make.
//
// Tokenizer files come from strangers, and their components can grow text without end: a
// Replace whose content is a megabyte, forty Replace steps that each double the text, a
// Metaspace replacement of 64 KB for every blank. So an encode or a decode opens a TextBudget
// sized by its input, and every text its steps make is charged to it:
//
//   bound = TextLimits::bytesPerInputByte x input bytes + TextLimits::allowanceBytes
//
//   text ─▶ normalizer ─▶ pre-tokenizer ─▶ model ─▶ post-processor ─▶ ids
//               │               │            │            │
//               └─────── charge(bytes, step) before the text is kept ──▶ spent > bound:
//                                                                       TokenizerError::tooLong
//
// The component base classes charge what each component (a Sequence's members included)
// gives back, so a step nobody listed is bounded too; a step whose text can grow by more
// than a small factor at once (a replacement text from the file) first asks require() with
// the size it is about to build, so that it never builds it. Lists of texts (the model's
// tokens, a post-processor's output) grow through ChargedTexts, which charges each text
// before it is stored. The input of a decode is the
// text of its tokens. The budget lives on the thread that opened it; one opened inside
// another changes nothing. Outside an encode or a decode (a component used on its own)
// nothing is charged.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizers {

struct TextLimits {
  // Real pipelines make a few times their input (each member of a Sequence, the byte-level
  // alphabet's two bytes for one, "<0xHH>" for an unknown byte); 64 leaves a wide margin.
  static constexpr std::size_t kDefaultBytesPerInputByte = 64;
  // For short inputs: prefixes, special tokens and the like.
  static constexpr std::size_t kDefaultAllowanceBytes = std::size_t{1} << 20;

  std::size_t bytesPerInputByte = kDefaultBytesPerInputByte;
  std::size_t allowanceBytes = kDefaultAllowanceBytes;

  bool operator==(const TextLimits&) const = default;
};

class TextBudget {
 public:
  enum class Operation { encode, decode };

  TextBudget(Operation operation, std::size_t inputBytes, const TextLimits& limits);
  ~TextBudget();
  TextBudget(const TextBudget&) = delete;
  TextBudget& operator=(const TextBudget&) = delete;

  // Throws TokenizerError::tooLong, naming `step` ("the Replace normalizer"), when `bytes`
  // more would pass the bound of the budget open on this thread; charges nothing.
  static void require(std::size_t bytes, std::string_view step);
  // The same, then charges them.
  static void charge(std::size_t bytes, std::string_view step);
  static void charge(const std::vector<std::string>& texts, std::string_view step);

  // The bytes charged so far (0 without an open budget).
  static std::size_t spent();
  // Charges what a step gave back, `bytes`, less what it charged itself since `spentBefore`
  // (spent() when it started), so that its text is counted once.
  static void chargeRest(std::size_t bytes, std::size_t spentBefore, std::string_view step);
  static std::size_t totalSize(const std::vector<std::string>& texts);

 private:
  Operation operation_;
  std::size_t bound_;
  std::size_t spent_ = 0;
  bool opened_;
};

// A list of texts that a step builds within the open TextBudget: each text is charged, as
// `step`, before it is stored, so a step that repeats texts (special tokens, a sequence
// copied twice, a byte token for every byte) is refused before it holds them. `step` must
// outlive the list (a literal or a component's own name).
//
//   ChargedTexts output(kPostProcessorStep);
//   output.add(special);         // charged, then copied in
//   output.add(tokens);          // all of them charged, then copied in
//   TokenList list = output.release();
class ChargedTexts {
 public:
  explicit ChargedTexts(std::string_view step) : step_(step) {}

  void add(std::string_view text) {
    TextBudget::charge(text.size(), step_);
    texts_.emplace_back(text);
  }
  void add(const std::vector<std::string>& texts) {
    TextBudget::charge(texts, step_);
    texts_.insert(texts_.end(), texts.begin(), texts.end());
  }
  // A text built already (a piece of the step's input, or one too short to allocate).
  void take(std::string&& text) {
    TextBudget::charge(text.size(), step_);
    texts_.push_back(std::move(text));
  }
  std::vector<std::string> release() { return std::move(texts_); }

 private:
  std::string_view step_;
  std::vector<std::string> texts_;
};

}  // namespace tokenizers
