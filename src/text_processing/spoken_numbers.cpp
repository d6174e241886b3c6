/*
 * Rewrites number words in running text as digits, in the language whose table is chosen.
 * replace_spoken_numbers cuts the text into tokens and asks match_number for the longest number at
 * each word; WordAnalyser turns a word into pieces, and Accumulator decides whether a piece may
 * continue the number built so far. The same Accumulator guides the search inside one-word
 * numbers, so the grammar lives in one place. Pieces are tried on copies, and a failed attempt
 * leaves the number so far untouched.
 */
#include "text_processing/spoken_numbers.hpp"

#include <array>
#include <optional>
#include <vector>

#include "core/utf8.hpp"
#include "text_processing/number_table.hpp"
#include "text_processing/text_processing.hpp"
#include "text_processing/unicode_classes.hpp"

namespace kelvra::text_processing {

namespace {

const NumberTable& table_for(NumberLanguage language) {
  switch (language) {
    case NumberLanguage::French: return french_numbers();
    case NumberLanguage::German: return german_numbers();
    case NumberLanguage::Italian: return italian_numbers();
    case NumberLanguage::Spanish: return spanish_numbers();
    case NumberLanguage::Dutch: return dutch_numbers();
    case NumberLanguage::Portuguese: return portuguese_numbers();
    // English shares the final return, which also catches a value outside the enumeration. A new
    // language needs a case here and a code in number_language_for.
    case NumberLanguage::English: break;
  }
  return english_numbers();
}

// Values stay below this, so that no sum or product of them overflows.
constexpr std::uint64_t kValueLimit = 1'000'000'000'000'000'000ULL;

struct Piece {
  NumberKind kind = NumberKind::Digit;
  std::uint64_t value = 0;
  std::string_view ordinal;
  Placement placement = Placement::Free;
  bool joiner = false;  // a joiner inside a compound word ("hundert|und|eins")
};

Piece piece_of(const NumberWord& w) { return {w.kind, w.value, w.ordinal, w.placement, false}; }

// Builds one number from its pieces and refuses a piece that cannot continue it.
class Accumulator {
 public:
  explicit Accumulator(const NumberTable& table) : table_(&table) {}

  // Applies the piece to a copy and keeps the copy only on success, so after a refusal the caller
  // can still use the number as it was.
  bool feed(const Piece& p) {
    Accumulator next = *this;
    if (!next.apply(p)) return false;
    *this = next;
    return true;
  }

  // A joiner leaves last_ unchanged, so the piece after it is still judged by what stood before
  // it. Two joiners in a row are refused.
  bool can_join() const {
    if (after_joiner_ || ordinal_ || zero_) return false;
    return (last_ == Last::Tens && table_->joiner_after_tens) ||
           (last_ == Last::Hundred && table_->joiner_after_hundred) ||
           (last_ == Last::Scale && table_->joiner_after_scale);
  }

  // False after a trailing joiner, so "treinta y" on its own never counts as a finished number.
  bool complete() const { return any_ && !after_joiner_; }
  bool started() const { return any_; }

  // Adds the closed groups to the open one: "two thousand twenty-first" holds 2000 in parts_ and
  // 21 in low_, giving 2021st.
  std::string text() const {
    std::uint64_t total = hundreds_ + low_;
    for (std::size_t i = 0; i < count_; ++i) total += parts_[i].value;
    std::string out = std::to_string(total);
    out += suffix_;
    return out;
  }

 private:
  enum class Last : std::uint8_t { None, Zero, Digit, Teen, Tens, Compound, Hundred, Scale };
  struct Part {
    std::uint64_t value = 0;
    std::uint64_t scale = 0;
  };

  bool starts_low() const { return last_ == Last::None || last_ == Last::Hundred || last_ == Last::Scale; }

  // The open group is hundreds_ plus low_; a scale word multiplies it and moves it to parts_. "two
  // hundred five thousand" sets low_ to 2, hundreds_ to 200, low_ to 5, then stores 205000.
  bool apply(const Piece& p) {
    if (zero_) return false;
    // This refuses joiners as well, since their ordinal is empty. Another ordinal may follow, as
    // in "vigésimo primero".
    if (ordinal_ && p.ordinal.empty()) return false;  // an ordinal ends the number
    if (p.joiner) {
      if (!can_join()) return false;
      after_joiner_ = true;
      return true;
    }
    const bool joined = after_joiner_;
    const std::uint64_t v = p.value;
    switch (p.kind) {
      case NumberKind::Zero:
        if (any_) return false;
        zero_ = true;
        break;
      case NumberKind::Digit:
        if (joined) {
          if (!(last_ == Last::Tens || last_ == Last::Hundred || last_ == Last::Scale)) return false;
        } else if (!(starts_low() || (last_ == Last::Tens && table_->unit_after_tens) ||
                     (table_->ten_plus_unit && last_ == Last::Teen && last_value_ == 10 && v >= 7))) {
          return false;
        }
        low_ += v;
        break;
      case NumberKind::Teen:
        // Only 60 and 80 take a teen: "quatre-vingt-onze" is 80 plus 11. The joiner is allowed
        // here too, for "soixante et onze".
        if (table_->vigesimal && last_ == Last::Tens && (low_ == 60 || low_ == 80)) {
          low_ += v;
          break;
        }
        if (!starts_low()) return false;
        low_ += v;
        break;
      case NumberKind::Tens:
        // Here 4 is a factor, so low_ is set to 80 rather than increased by 20. Requiring exactly
        // 4 keeps "vingt-quatre vingt" as 24 and 20.
        if (table_->vigesimal && !joined && last_ == Last::Digit && low_ == 4 && v == 20) {
          low_ = 80;
          break;
        }
        if (!starts_low()) return false;
        low_ += v;
        break;
      case NumberKind::Compound:
        if (!starts_low()) return false;
        low_ += v;
        break;
      case NumberKind::Hundreds:
        if (!(last_ == Last::None || last_ == Last::Scale)) return false;
        hundreds_ = v;
        break;
      case NumberKind::Hundred:
        // A bare hundred word counts as 100. Otherwise the value in low_ becomes its factor and
        // moves to hundreds_, leaving low_ free for the rest of the group: "two hundred five" is
        // 200 plus 5.
        if (last_ == Last::None || last_ == Last::Scale) {
          hundreds_ = 100;
        } else if (!joined && hundreds_ == 0 && low_ > 0 && last_ != Last::Hundred && last_ != Last::Zero &&
                   (low_ < 10 || table_->hundreds_above_nine)) {
          hundreds_ = low_ * 100;
          low_ = 0;
        } else {
          return false;
        }
        break;
      case NumberKind::Scale: {
        if (joined || v == 0) return false;
        // Groups of smaller scales before it are multiplied too: "mil millones".
        std::uint64_t sum = hundreds_ + low_;
        // For "mil millones", the part of 1000 has a smaller scale than the million, so it is
        // taken back into sum and the result is 1000 times 1'000'000.
        std::size_t n = count_;
        while (n > 0 && parts_[n - 1].scale < v) sum += parts_[--n].value;
        // After the loop, a remaining earlier scale is at least v, so this refuses an equal one,
        // such as a second "thousand".
        if (n > 0 && parts_[n - 1].scale <= v) return false;  // scales descend
        if (n >= parts_.size()) return false;
        if (sum == 0) sum = 1;  // "thousand", "mille", "mil"
        // Dividing the limit keeps the check itself from overflowing. Before a trillion, sum may
        // be at most 1'000'000.
        if (sum > kValueLimit / v) return false;
        parts_[n] = {sum * v, v};
        count_ = n + 1;
        hundreds_ = 0;
        low_ = 0;
        break;
      }
    }
    switch (p.kind) {
      case NumberKind::Zero: last_ = Last::Zero; break;
      case NumberKind::Digit: last_ = Last::Digit; break;
      case NumberKind::Teen: last_ = Last::Teen; break;
      case NumberKind::Tens: last_ = Last::Tens; break;
      case NumberKind::Compound: last_ = Last::Compound; break;
      case NumberKind::Hundreds:
      case NumberKind::Hundred: last_ = Last::Hundred; break;
      case NumberKind::Scale: last_ = Last::Scale; break;
    }
    last_value_ = v;
    any_ = true;
    after_joiner_ = false;
    if (!p.ordinal.empty()) {
      // The last ordinal's ending replaces an earlier one.
      ordinal_ = true;
      suffix_ = p.ordinal;
    }
    return true;
  }

  // A pointer and not a reference, because feed assigns a whole Accumulator and a reference member
  // would rule that out.
  const NumberTable* table_;
  std::array<Part, 8> parts_{};
  std::size_t count_ = 0;
  std::uint64_t hundreds_ = 0;  // the current group's hundreds
  std::uint64_t low_ = 0;       // the current group's part below a hundred
  Last last_ = Last::None;
  // Lets ten_plus_unit tell "dix" from the other teens, so "onze sept" is not added up.
  std::uint64_t last_value_ = 0;
  bool any_ = false;
  bool zero_ = false;
  bool after_joiner_ = false;
  bool ordinal_ = false;
  std::string_view suffix_;
};

// Longer words are no number of any table; the limit also bounds the search below.
constexpr std::size_t kMaxCompoundBytes = 160;

// Finds the pieces of a single word, by exact match, by cutting up a compound, or by undoing an
// ordinal ending. It keeps a reference to the table, which must outlive it.
class WordAnalyser {
 public:
  explicit WordAnalyser(const NumberTable& table) : table_(table) {}

  // The pieces of a lower-case word, or nothing when it is no number word.
  std::optional<std::vector<Piece>> analyse(std::string_view word) const {
    if (auto p = cardinal(word, true)) return p;
    for (const OrdinalRule& rule : table_.ordinal_rules) {
      if (!word.ends_with(rule.ending)) continue;
      std::string stem(word.substr(0, word.size() - rule.ending.size()));
      stem += rule.replacement;
      // The stem must be a cardinal, so an ordinal is never built on another ordinal. Only the
      // last piece gets the ending: "fünfundzwanzigste" becomes one piece of 25 with a point.
      if (auto p = cardinal(stem, false)) {
        p->back().ordinal = rule.suffix;
        return p;
      }
    }
    return std::nullopt;
  }

  bool is_joiner(std::string_view word) const {
    for (std::string_view j : table_.joiners)
      if (j == word) return true;
    return false;
  }

 private:
  // A word of the table, or a compound of them. Ordinal entries only when `ordinals`.
  std::optional<std::vector<Piece>> cardinal(std::string_view word, bool ordinals) const {
    for (const NumberWord& w : table_.words) {
      if (w.text == word && w.placement != Placement::InCompound && (ordinals || w.ordinal.empty()))
        return std::vector<Piece>{piece_of(w)};
    }
    if (!table_.compound_words || word.size() > kMaxCompoundBytes) return std::nullopt;
    std::vector<Piece> pieces;
    // A stem alone is no number ("vent"); one piece made of unit, joiner and tens is.
    if (split(word, ordinals, Accumulator(table_), pieces) &&
        !(pieces.size() == 1 && pieces.front().placement == Placement::InCompound))
      return pieces;
    return std::nullopt;
  }

  // Cuts `rest` into table words that form one number; the grammar prunes the search at once.
  bool split(std::string_view rest, bool ordinals, const Accumulator& acc, std::vector<Piece>& out) const {
    // Success needs the whole word used up and a complete number, so a word ending in a joiner
    // fails.
    if (rest.empty()) return acc.complete();
    for (const NumberWord& w : table_.words) {
      if (!rest.starts_with(w.text)) continue;
      const std::string_view after = rest.substr(w.text.size());
      // A listed ordinal may only end the word, as "eerste" does in "honderdeerste", which gives
      // 101ste.
      if (!w.ordinal.empty() && !(ordinals && after.empty())) continue;
      // A unit, a joiner and tens: "fünf|und|zwanzig" is one piece of 25.
      if (w.kind == NumberKind::Digit && w.ordinal.empty()) {
        for (std::string_view j : table_.unit_tens_joiners) {
          if (!after.starts_with(j)) continue;
          const std::string_view tens_rest = after.substr(j.size());
          for (const NumberWord& t : table_.words) {
            if (t.kind != NumberKind::Tens || !tens_rest.starts_with(t.text)) continue;
            const std::string_view tail = tens_rest.substr(t.text.size());
            if (!t.ordinal.empty() && !(ordinals && tail.empty())) continue;
            if (try_piece({NumberKind::Compound, w.value + t.value, t.ordinal, Placement::Free, false}, tail,
                          ordinals, acc, out))
              return true;
          }
        }
      }
      if (try_piece(piece_of(w), after, ordinals, acc, out)) return true;
    }
    // Tried only after a first piece, so a word cannot begin with a joiner.
    if (!out.empty()) {
      for (std::string_view j : table_.unit_tens_joiners) {
        if (rest.starts_with(j) &&
            try_piece({NumberKind::Digit, 0, {}, Placement::Free, true}, rest.substr(j.size()), ordinals, acc, out))
          return true;
      }
    }
    return false;
  }

  // One step of the backtracking search: the piece stays in out only if the rest of the word can
  // be read after it. On failure out is as before, ready for the next candidate.
  bool try_piece(const Piece& p, std::string_view after, bool ordinals, const Accumulator& acc,
                 std::vector<Piece>& out) const {
    Accumulator next = acc;
    if (!next.feed(p)) return false;
    out.push_back(p);
    if (split(after, ordinals, next, out)) return true;
    out.pop_back();
    return false;
  }

  const NumberTable& table_;
};

// What may stand between two words of one number: white space and at most one hyphen.
bool is_number_gap(std::string_view gap) {
  // An empty gap passes. A comma fails, so "twenty, five" stays two numbers.
  int hyphens = 0;
  std::size_t i = 0;
  while (i < gap.size()) {
    const core::Utf8Sequence seq = core::utf8_sequence_at(gap, i);
    if (!seq.valid) return false;
    const char32_t c = seq.code_point;
    if (c == U'-' || c == U'\u2010' || c == U'\u2011') {
      if (++hyphens > 1) return false;
    } else if (!is_white_space(c)) {
      return false;
    }
    i += seq.length;
  }
  return true;
}

struct Match {
  std::size_t end = 0;  // one past the number's last token
  std::string text;
};

// The longest number that starts at the word token `first`.
std::optional<Match> match_number(const std::vector<Token>& tokens, std::size_t first, const NumberTable& table,
                                  const WordAnalyser& analyser) {
  Accumulator acc(table);
  // The last complete state. If a joiner is read and nothing fitting follows, the result falls
  // back to this and the joiner stays in the text.
  std::optional<Accumulator> committed;
  std::size_t end = first;
  std::size_t words = 0;
  bool lone_not_alone = false;
  std::size_t i = first;
  while (i < tokens.size() && tokens[i].is_word) {
    const std::string lower = to_lower(tokens[i].text);
    if (auto pieces = analyser.analyse(lower)) {
      // A word's pieces are fed to a copy, so the word is taken whole or not at all.
      Accumulator next = acc;
      bool ok = true;
      for (const Piece& p : *pieces) {
        if (!next.feed(p)) {
          ok = false;
          break;
        }
      }
      if (!ok || !next.complete()) break;
      acc = next;
      committed = acc;
      end = i + 1;
      ++words;
      // True only while a single NotAlone word has been read; a second number word clears it.
      lone_not_alone = words == 1 && pieces->size() == 1 && pieces->front().placement == Placement::NotAlone;
    } else if (acc.started() && analyser.is_joiner(lower)) {
      if (!acc.feed(Piece{NumberKind::Digit, 0, {}, Placement::Free, true})) break;
    } else {
      break;
    }
    // Steps over the gap to the next word, which needs both tokens to exist.
    if (i + 2 >= tokens.size() || !is_number_gap(tokens[i + 1].text)) break;
    i += 2;
  }
  if (!committed || lone_not_alone) return std::nullopt;
  return Match{end, committed->text()};
}

}  // namespace

NumberLanguage number_language_for(std::string_view code) {
  std::string lower;
  // Lowers ASCII letters only, independent of locale. The whole code must then match; anything
  // else gives English.
  for (char c : code) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  if (lower == "fr") return NumberLanguage::French;
  if (lower == "de") return NumberLanguage::German;
  if (lower == "it") return NumberLanguage::Italian;
  if (lower == "es") return NumberLanguage::Spanish;
  if (lower == "nl") return NumberLanguage::Dutch;
  if (lower == "pt") return NumberLanguage::Portuguese;
  return NumberLanguage::English;
}

std::string replace_spoken_numbers(std::string_view text, NumberLanguage language) {
  const NumberTable& table = table_for(language);
  const WordAnalyser analyser(table);
  const std::vector<Token> tokens = tokenize(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i].is_word) {
      if (auto m = match_number(tokens, i, table, analyser)) {
        out += m->text;
        // Always past i, since a match covers at least one token. Gaps inside the number are
        // dropped with its words; other tokens are copied unchanged.
        i = m->end;
        continue;
      }
    }
    out += tokens[i].text;
    ++i;
  }
  return out;
}

// True for "y" in Spanish, false for "and" in English, whose table leaves joiners_in_text off.
bool joins_number_words(std::string_view word, NumberLanguage language) {
  const NumberTable& table = table_for(language);
  return table.joiners_in_text && WordAnalyser(table).is_joiner(to_lower(word));
}

bool converts_to_number(std::string_view word, NumberLanguage language) {
  const std::string converted = replace_spoken_numbers(word, language);
  if (converted == word) return false;
  // A difference alone is not enough: the result must also hold a digit. "5" comes back unchanged
  // and was already answered with false.
  for (char c : converted)
    if (c >= '0' && c <= '9') return true;
  return false;
}

}  // namespace kelvra::text_processing
