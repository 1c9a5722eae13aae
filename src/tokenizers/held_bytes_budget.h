#pragma once
// The bound on what one encode, or one decode, may hold.
//
// Tokenizer files come from strangers, and their components can grow text without end: a
// Replace whose content is a megabyte, forty Replace steps that each double the text, a
// Metaspace replacement of 64 KB for every blank, a template that repeats the tokens sixty
// times, a lattice of every long piece at every position. So an encode or a decode opens a
// HeldBytesBudget sized by its input, and every byte its steps hold is charged to it: texts, the
// strings that hold them in lists, the ids tokens become, pattern matches, lattice nodes.
//
//   bound = TextLimits::bytesPerInputByte x input bytes + TextLimits::allowanceBytes
//
//   text ─▶ normalizer ─▶ pre-tokenizer ─▶ model ─▶ post-processor ─▶ ids
//               │               │            │            │
//               └────── charge(bytes, step) before it is held ──▶ spent > bound:
//                                                                 TokenizerError::tooLong
//
// What a step keeps costs its size: a text its bytes, a text in a list heldBytes() (the string
// that holds it as well), a token tokenBytes() (its id too), pieces of a text two offsets
// each (TextPieces). What a step lets go is given back (release), so the bound weighs what is
// held at once, not every copy ever made. The component base classes charge
// what each component (a Sequence's members included) gives back, so a step nobody listed is
// bounded too; a step whose text can grow by more than a small factor at once (a replacement
// text from the file) first asks require() with the size it is about to build, so that it
// never builds it. Lists of tokens (the model's, a post-processor's output) grow through
// ChargedTextList, which charges each token before it is stored; what a step holds only while it
// works (a lattice, a pass's matches) is a HeldBytesCharge, given back when the step lets it go.
// The input of a decode is its ids. The budget lives on the thread that opened it; one opened
// inside another changes nothing. Outside an encode or a decode (a component used on its own)
// nothing is charged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizers {

struct TextLimits {
  // Real pipelines hold some tens of bytes for each byte of input at once: a token of a byte
  // or two costs about 45 (its string and id) beside its piece's range (16) while the model
  // works, a Unigram lattice of five pieces a character some 80 a byte of CJK text, an
  // unknown byte "<0xHH>" 46. 128 leaves a margin, and a megabyte of input then holds at most
  // about 130 MB (with the lists' spare capacity, a few hundred).
  static constexpr std::size_t kDefaultBytesPerInputByte = 128;
  // For short inputs: prefixes, special tokens and the like.
  static constexpr std::size_t kDefaultAllowanceBytes = std::size_t{1} << 20;

  std::size_t bytesPerInputByte = kDefaultBytesPerInputByte;
  std::size_t allowanceBytes = kDefaultAllowanceBytes;

  bool operator==(const TextLimits&) const = default;
};

// The bytes one encode or decode holds at once, bounded by its TextLimits: open on the thread
// that opened it while it lives.
class HeldBytesBudget {
 public:
  enum class Operation { encode, decode };

  HeldBytesBudget(Operation operation, std::size_t inputBytes, const TextLimits& limits);
  ~HeldBytesBudget();
  HeldBytesBudget(const HeldBytesBudget&) = delete;
  HeldBytesBudget& operator=(const HeldBytesBudget&) = delete;

  // Throws TokenizerError::tooLong, naming `step` ("the Replace normalizer"), when `bytes`
  // more would pass the bound of the budget open on this thread; charges nothing.
  static void require(std::size_t bytes, std::string_view step);
  // The same, then charges them.
  static void charge(std::size_t bytes, std::string_view step);
  // Charges heldSize(texts).
  static void charge(const std::vector<std::string>& texts, std::string_view step);
  // Gives back `bytes` charged earlier for what a step no longer holds (a list of pieces the
  // model has tokenized, the tokens the post-processor has copied), so the bound weighs what
  // an encode or a decode holds at once.
  static void release(std::size_t bytes);

  // What a text costs in a list: the string that holds it and its bytes.
  static constexpr std::size_t heldBytes(std::size_t textBytes) {
    return sizeof(std::string) + textBytes;
  }
  // What a token costs: held as a text, and the id it becomes.
  static constexpr std::size_t tokenBytes(std::size_t textBytes) {
    return heldBytes(textBytes) + kIdBytes;
  }
  static std::size_t heldSize(const std::vector<std::string>& texts);
  static std::size_t tokensSize(const std::vector<std::string>& texts);

  // The bytes charged so far (0 without an open budget).
  static std::size_t spent();
  // Charges what a step gave back, `bytes`, less what it charged itself since `spentBefore`
  // (spent() when it started), so that its text is counted once.
  static void chargeRest(std::size_t bytes, std::size_t spentBefore, std::string_view step);

  // A token's id (TokenId).
  static constexpr std::size_t kIdBytes = sizeof(std::int64_t);

 private:
  friend class HeldBytesCharge;

  Operation operation_;
  std::size_t bound_;
  std::size_t spent_ = 0;
  bool opened_;
};

// Bytes a step holds only while it works (a lattice, the matches of a pattern pass): charged
// to the open HeldBytesBudget as `step` as they grow, given back when the HeldBytesCharge goes.
// `step` must outlive it.
//
//   HeldBytesCharge lattice("the Unigram model's lattice");
//   lattice.charge(sizeof(Node));   // throws past the bound, before the node is made
class HeldBytesCharge {
 public:
  explicit HeldBytesCharge(std::string_view step);
  ~HeldBytesCharge();
  HeldBytesCharge(const HeldBytesCharge&) = delete;
  HeldBytesCharge& operator=(const HeldBytesCharge&) = delete;

  void charge(std::size_t bytes);

 private:
  HeldBytesBudget* budget_;  // the budget open when the step began; nullptr outside one
  std::string_view step_;
  std::size_t held_ = 0;
};

// A list of tokens that a step builds within the open HeldBytesBudget: each token is charged
// (tokenBytes), as `step`, before it is stored, so a step that repeats tokens (special
// tokens, a sequence copied sixty times, a byte token for every byte) is refused before it
// holds them. `step` must outlive the list (a literal or a component's own name).
//
//   ChargedTextList output(kPostProcessorStep);
//   output.add(special);         // charged, then copied in
//   output.add(tokens);          // all of them charged, then copied in
//   TokenList list = output.release();
class ChargedTextList {
 public:
  // `cost` gives what a text of so many bytes costs in the list: tokenBytes for tokens,
  // heldBytes for pieces of text that never become ids.
  using Cost = std::size_t (*)(std::size_t textBytes);
  explicit ChargedTextList(std::string_view step, Cost cost = HeldBytesBudget::tokenBytes)
      : step_(step), cost_(cost) {}

  void add(std::string_view text) {
    HeldBytesBudget::charge(cost_(text.size()), step_);
    texts_.emplace_back(text);
  }
  void add(const std::vector<std::string>& texts) {
    std::size_t bytes = 0;
    for (const std::string& text : texts) bytes += cost_(text.size());
    HeldBytesBudget::charge(bytes, step_);
    texts_.insert(texts_.end(), texts.begin(), texts.end());
  }
  // A text built already (a piece of the step's input, or one too short to allocate).
  void take(std::string&& text) {
    HeldBytesBudget::charge(cost_(text.size()), step_);
    texts_.push_back(std::move(text));
  }
  std::vector<std::string> release() { return std::move(texts_); }

 private:
  std::string_view step_;
  Cost cost_;
  std::vector<std::string> texts_;
};

}  // namespace tokenizers
