/*
 * Turns text into token ids for a transformer model, using the rules stored in a tokenizer's JSON.
 * Loading reads each section into a plain struct, refuses kinds it can't reproduce, and fills one
 * Impl with normalisers, splitting steps, vocabulary, merges and templates. Encoding cuts added
 * tokens out of the text first, then sends each stretch between them through normalize,
 * pre_tokenize and bpe, and finally applies the templates to the whole id list. The Impl is const
 * once loaded and shared by copies of a Tokenizer, so encoding takes no lock. Oniguruma is opened
 * once, on the first pattern compiled.
 */
#include "core/error.hpp"
#include "recognizers/tokenizer.hpp"

// Oniguruma would otherwise define UChar, which ICU declares as its own type.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <type_traits>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "core/utf8.hpp"
#include "json/json.hpp"
#include "platform/shared_library.hpp"

namespace kelvra::recognizers {

// ---- the file's parts, as read ----
namespace file {

// The one member type_of needs before its caller can choose which struct to read the same JSON
// value into.
struct Typed {
  std::string type;
};
// The id is signed and 64 bits wide so that a negative or oversized number reaches token_id as
// written and is refused there instead of wrapping.
struct AddedToken {
  std::int64_t id = 0;
  std::string content;
  bool special = false;
};
// One shape serves the Sequence of three different sections, and each reader looks only at its own
// list. The elements stay raw JSON because their struct is known only after their own type has
// been read.
struct Sequence {
  std::vector<nlohmann::json> normalizers, pretokenizers, processors;
};
// Both start as true, so a read that leaves them untouched gives a leading space and the
// regular-expression split.
struct ByteLevel {
  bool add_prefix_space = true;
  bool use_regex = true;
};
// Regex is used as it stands, while String is a literal that add_pre_tokenizer escapes first.
// Regex wins if both are set, and having neither is an error.
struct Pattern {
  std::optional<std::string> Regex, String;  // NOLINT: the file's own key names
};
// The behavior stays text so that the error for an unsupported one can quote it. Only Isolated and
// Removed are accepted, and neither may be inverted.
struct Split {
  Pattern pattern;
  std::string behavior;
  bool invert = false;
};
// Several members are read only so that set_model can refuse them: dropout, the subword prefix and
// suffix, and byte_fallback would each change the ids. The merges stay raw JSON because an entry
// may be one string or an array of two.
struct Bpe {
  std::unordered_map<std::string, std::int64_t> vocab;
  std::vector<nlohmann::json> merges;
  std::optional<std::string> unk_token;
  std::optional<double> dropout;
  std::optional<std::string> continuing_subword_prefix, end_of_word_suffix;
  bool byte_fallback = false;
  bool ignore_merges = false;
  bool fuse_unk = false;
};
struct TemplatePiece {
  std::string id;
};
// An entry is meant to hold one of the two. With both set Sequence wins, and with neither the
// template is refused.
struct TemplateItem {
  std::optional<TemplatePiece> SpecialToken, Sequence;  // NOLINT: the file's own key names
};
// A list, since one named special token may stand for several ids in a row.
struct SpecialToken {
  std::vector<std::int64_t> ids;
};
struct Template {
  std::vector<TemplateItem> single;
  std::map<std::string, SpecialToken> special_tokens;
};
// Each pair is a token's text and its id. Only the ids are used, so the text is not checked
// against the vocabulary.
struct ClsSep {
  std::pair<std::string, std::int64_t> cls, sep;
};
// The four sections stay raw JSON until their type is known. A null normalizer, pre_tokenizer or
// post_processor means no step of that sort.
struct Tokenizer {
  std::vector<AddedToken> added_tokens;
  nlohmann::json normalizer, pre_tokenizer, post_processor, model;
};

}  // namespace file
}  // namespace kelvra::recognizers

namespace kelvra::json {
namespace f = recognizers::file;
// These specialisations tie JSON keys to struct members. They have to sit in the namespace of the
// primary template, which is why the recognizers namespace is closed and reopened around them, and
// they must come before the first read of their struct, or the primary template would be
// instantiated instead. A new member in a file struct needs an entry here to be read.
template <>
struct Describe<f::Typed> {
  static constexpr std::string_view name = "Typed";
  static constexpr auto fields = std::tuple{json::required("type", &f::Typed::type)};
};
template <>
struct Describe<f::AddedToken> {
  static constexpr std::string_view name = "AddedToken";
  static constexpr auto fields = std::tuple{json::required("id", &f::AddedToken::id),
                                            json::required("content", &f::AddedToken::content),
                                            json::defaulted("special", &f::AddedToken::special)};
};
template <>
struct Describe<f::Sequence> {
  static constexpr std::string_view name = "Sequence";
  static constexpr auto fields = std::tuple{json::defaulted("normalizers", &f::Sequence::normalizers),
                                            json::defaulted("pretokenizers", &f::Sequence::pretokenizers),
                                            json::defaulted("processors", &f::Sequence::processors)};
};
template <>
struct Describe<f::ByteLevel> {
  static constexpr std::string_view name = "ByteLevel";
  static constexpr auto fields = std::tuple{json::defaulted("add_prefix_space", &f::ByteLevel::add_prefix_space),
                                            json::defaulted("use_regex", &f::ByteLevel::use_regex)};
};
template <>
struct Describe<f::Pattern> {
  static constexpr std::string_view name = "Pattern";
  static constexpr auto fields =
      std::tuple{json::optional("Regex", &f::Pattern::Regex), json::optional("String", &f::Pattern::String)};
};
template <>
struct Describe<f::Split> {
  static constexpr std::string_view name = "Split";
  static constexpr auto fields = std::tuple{json::required("pattern", &f::Split::pattern),
                                            json::required("behavior", &f::Split::behavior),
                                            json::defaulted("invert", &f::Split::invert)};
};
template <>
struct Describe<f::Bpe> {
  static constexpr std::string_view name = "BPE";
  static constexpr auto fields = std::tuple{
      json::required("vocab", &f::Bpe::vocab),
      json::required("merges", &f::Bpe::merges),
      json::optional("unk_token", &f::Bpe::unk_token),
      json::optional("dropout", &f::Bpe::dropout),
      json::optional("continuing_subword_prefix", &f::Bpe::continuing_subword_prefix),
      json::optional("end_of_word_suffix", &f::Bpe::end_of_word_suffix),
      json::defaulted("byte_fallback", &f::Bpe::byte_fallback),
      json::defaulted("ignore_merges", &f::Bpe::ignore_merges),
      json::defaulted("fuse_unk", &f::Bpe::fuse_unk)};
};
template <>
struct Describe<f::TemplatePiece> {
  static constexpr std::string_view name = "TemplatePiece";
  static constexpr auto fields = std::tuple{json::required("id", &f::TemplatePiece::id)};
};
template <>
struct Describe<f::TemplateItem> {
  static constexpr std::string_view name = "TemplateItem";
  static constexpr auto fields = std::tuple{json::optional("SpecialToken", &f::TemplateItem::SpecialToken),
                                            json::optional("Sequence", &f::TemplateItem::Sequence)};
};
template <>
struct Describe<f::SpecialToken> {
  static constexpr std::string_view name = "SpecialToken";
  static constexpr auto fields = std::tuple{json::required("ids", &f::SpecialToken::ids)};
};
template <>
struct Describe<f::Template> {
  static constexpr std::string_view name = "TemplateProcessing";
  static constexpr auto fields = std::tuple{json::required("single", &f::Template::single),
                                            json::defaulted("special_tokens", &f::Template::special_tokens)};
};
template <>
struct Describe<f::ClsSep> {
  static constexpr std::string_view name = "ClsSep";
  static constexpr auto fields =
      std::tuple{json::required("cls", &f::ClsSep::cls), json::required("sep", &f::ClsSep::sep)};
};
template <>
struct Describe<f::Tokenizer> {
  static constexpr std::string_view name = "Tokenizer";
  static constexpr auto fields = std::tuple{json::defaulted("added_tokens", &f::Tokenizer::added_tokens),
                                            json::defaulted("normalizer", &f::Tokenizer::normalizer),
                                            json::defaulted("pre_tokenizer", &f::Tokenizer::pre_tokenizer),
                                            json::defaulted("post_processor", &f::Tokenizer::post_processor),
                                            json::required("model", &f::Tokenizer::model)};
};
}  // namespace kelvra::json

namespace kelvra::recognizers {
namespace {

using Fail = std::unexpected<std::string>;

// ---- regular expressions (Oniguruma, Ruby syntax, UTF-8) ----

// Oniguruma is opened at run time with its symbols kept to itself: its shared library also
// exports regcomp and regexec, which, linked in, would stand in for the C library's POSIX
// regular expressions in the whole program (and do not match the C library's regex_t).
struct Onig {
  // The types come from the header through decltype, which does not evaluate its operand, so
  // naming the functions here creates no link-time reference to the library.
  decltype(&::onig_initialize) initialize = nullptr;
  decltype(&::onig_new) compile = nullptr;
  decltype(&::onig_free) free = nullptr;
  decltype(&::onig_search) search = nullptr;
  decltype(&::onig_region_new) region_new = nullptr;
  decltype(&::onig_region_free) region_free = nullptr;
  decltype(&::onig_error_code_to_str) error_text = nullptr;
  // These two are addresses of data objects in the library. The header's usual macros for them
  // would refer to the symbols directly and so need linking.
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType* ruby = nullptr;
};

// The static is initialised once even if several threads arrive together, and the pointer returned
// stays valid for the rest of the program. A failure is kept too: after a missing library, later
// calls report the same error without trying again.
core::TextResult<const Onig*> onig() {
  static const core::TextResult<Onig> loaded = []() -> core::TextResult<Onig> {
    constexpr const char* kLibrary = "libonig.so.5";
    auto lib = platform::open_system_library(kLibrary);
    if (!lib) return Fail("Oniguruma: " + lib.error());
    Onig o;
    std::string missing;
    // Casts each symbol to the type of the member it fills and remembers only the first name not
    // found, so that one check after the last lookup covers them all.
    auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(platform::shared_library_symbol(*lib, name));
      if (!fn && missing.empty()) missing = name;
    };
    find(o.initialize, "onig_initialize");
    find(o.compile, "onig_new");
    find(o.free, "onig_free");
    find(o.search, "onig_search");
    find(o.region_new, "onig_region_new");
    find(o.region_free, "onig_region_free");
    find(o.error_text, "onig_error_code_to_str");
    find(o.utf8, "OnigEncodingUTF8");
    find(o.ruby, "OnigSyntaxRuby");
    if (!missing.empty()) return Fail(std::string(kLibrary) + " has no entry point " + missing);
    // The library must be initialised with the encodings in use before any pattern is compiled.
    // Doing it inside the static's initialiser makes that order certain.
    OnigEncoding encodings[] = {o.utf8};
    o.initialize(encodings, 1);
    return o;
  }();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

// Owns one compiled pattern. Objects are made only by compile and handed out as shared_ptr to
// const, so copies of a PreStep can share one.
class Regex {
 public:
  static core::TextResult<std::shared_ptr<const Regex>> compile(const std::string& pattern) {
    auto o = onig();
    if (!o) return Fail(o.error());
    regex_t* reg = nullptr;
    OnigErrorInfo info{};
    const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int r = (*o)->compile(&reg, begin, begin + pattern.size(), ONIG_OPTION_NONE, (*o)->utf8, (*o)->ruby, &info);
    if (r != ONIG_NORMAL) {
      // The info filled in by the failed compile goes to error_text as well, because some
      // Oniguruma messages quote the offending part of the pattern.
      std::array<OnigUChar, ONIG_MAX_ERROR_MESSAGE_LEN> text{};
      (*o)->error_text(text.data(), r, &info);
      return Fail("invalid pattern " + pattern + ": " + reinterpret_cast<const char*>(text.data()));
    }
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<const Regex>(new Regex(*o, reg));
  }
  ~Regex() { onig_->free(reg_); }
  // A copy would hold the same reg_, and both destructors would free it.
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The [begin, end) byte ranges of the successive matches in a valid UTF-8 text.
  std::vector<std::pair<std::size_t, std::size_t>> matches(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const Onig* o = onig_;
    // The 1 asks Oniguruma to free the region itself as well as its arrays. One region serves
    // every search in the loop.
    auto free_region = [o](OnigRegion* r) { o->region_free(r, 1); };
    std::unique_ptr<OnigRegion, decltype(free_region)> region(o->region_new(), free_region);
    const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = s + text.size();
    std::size_t at = 0;
    while (at < text.size()) {
      // The start of the text is passed apart from the search position, so look-behind and anchors
      // still see what comes before at. Passing a shortened text instead would make each search
      // look like a new beginning.
      const int pos = o->search(reg_, s, end, s + at, end, region.get(), ONIG_OPTION_NONE);
      // Any negative result ends the list, whether it means no match or an error. The caller then
      // treats the rest of the text as unmatched.
      if (pos < 0) break;
      const auto b = static_cast<std::size_t>(region->beg[0]);
      const auto e = static_cast<std::size_t>(region->end[0]);
      // Empty matches are never reported, so the ranges are non-empty, in order and do not
      // overlap. pre_tokenize relies on this when it copies the gaps between them.
      if (e > b) {
        out.emplace_back(b, e);
        at = e;
      } else {  // an empty match: step over one character
        at = b + core::utf8_sequence_at(text, b).length;
      }
    }
    return out;
  }

 private:
  Regex(const Onig* o, regex_t* reg) : onig_(o), reg_(reg) {}
  const Onig* onig_;
  regex_t* reg_;
};

// What the byte-level pre-tokeniser splits on before it maps bytes to characters.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Each byte as the printable character that byte-level vocabularies spell it with.
const std::array<std::string, 256>& byte_characters() {
  // The bytes outside the printable ranges take code points from 256 upwards in byte order, so no
  // two bytes share a character. A space, byte 32, is the 33rd of them and becomes 256 + 32 = 288,
  // U+0120, written as the bytes C4 A0.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    unsigned next = 256;
    for (unsigned b = 0; b < 256; ++b) {
      // Leaves out 0 to 32, 127 to 160 and 173, which makes 68 bytes. The highest code point
      // handed out is therefore 256 + 67 = 323, well within two UTF-8 bytes.
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      const unsigned cp = printable ? b : next++;
      std::string s;
      if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
      } else {  // below U+0800: two bytes
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
      t[b] = std::move(s);
    }
    return t;
  }();
  return table;
}

// ---- the pipeline ----

// ICU's normalisers, fetched when the file is loaded: ICU makes them on first use, so no
// two encodes ever race to do that.
using Normalization = const icu::Normalizer2*;

// The two Split kinds always carry a regex, and only ByteLevel acts on add_prefix_space.
struct PreStep {
  enum class Kind : std::uint8_t { ByteLevel, SplitIsolated, SplitRemoved } kind = Kind::ByteLevel;
  bool add_prefix_space = false;
  std::shared_ptr<const Regex> regex;  // null: a ByteLevel step without its own split
};

// A ByteLevel step is kept in the list but encode passes over it, since it changes no ids.
enum class PostKind : std::uint8_t { Template, ByteLevel };
struct PostStep {
  PostKind kind = PostKind::ByteLevel;
  // Template: runs of ids, with the text's tokens where an entry is empty.
  std::vector<std::optional<std::vector<std::uint32_t>>> single;
};

// Puts the section's name in front of the reader's message, so a load error says which part of the
// JSON it came from.
template <class T>
core::TextResult<T> read_part(const nlohmann::json& value, std::string_view what) {
  auto r = json::from_value<T>(value);
  if (!r) return Fail(std::string(what) + ": " + r.error());
  return std::move(*r);
}

core::TextResult<std::string> type_of(const nlohmann::json& value, std::string_view what) {
  auto t = read_part<file::Typed>(value, what);
  if (!t) return Fail(t.error());
  return t->type;
}

// Accepts 0 to 4294967295. The comparison is made in 64 bits, so 4294967296 is refused here and
// not cast to 0.
core::TextResult<std::uint32_t> token_id(std::int64_t id) {
  if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) return Fail("invalid token id " + std::to_string(id));
  return static_cast<std::uint32_t>(id);
}

}  // namespace

struct Tokenizer::Impl {
  // The order matters: encode takes the first entry that fits, so a longer token must come before
  // any token that is a prefix of it.
  std::vector<std::pair<std::string, std::uint32_t>> added;  // longest first
  std::vector<Normalization> normalizers;
  std::vector<PreStep> pre;
  std::unordered_map<std::string, std::uint32_t> vocab;
  // (left id, right id) -> (rank, merged id)
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::size_t, std::uint32_t>> merges;
  std::optional<std::uint32_t> unk;
  bool fuse_unk = false;
  bool ignore_merges = false;
  std::vector<PostStep> post;

  // These four fill the Impl during loading. The add_ methods append, and call themselves for the
  // members of a Sequence, so nested steps end up flat and in file order. A failure can leave the
  // Impl half filled, and from_json_text then drops it.
  core::TextResult<> add_normalizer(const nlohmann::json& v);
  core::TextResult<> add_pre_tokenizer(const nlohmann::json& v);
  core::TextResult<> set_model(const nlohmann::json& v);
  core::TextResult<> add_post_processor(const nlohmann::json& v);

  std::string normalize(std::string text) const;
  std::vector<std::string> pre_tokenize(std::string text) const;
  void bpe(const std::string& word, std::vector<std::uint32_t>& out) const;
};

core::TextResult<> Tokenizer::Impl::add_normalizer(const nlohmann::json& v) {
  if (v.is_null()) return {};
  auto type = type_of(v, "normalizer");
  if (!type) return Fail(type.error());
  if (*type == "NFC" || *type == "NFKC") {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n =
        *type == "NFC" ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFKCInstance(status);
    // Checked at load so that missing normalisation data is an error here and does not first show
    // up while encoding.
    if (U_FAILURE(status) || !n) return Fail("normalizer " + *type + ": " + u_errorName(status));
    normalizers.push_back(n);
  } else if (*type == "Sequence") {
    auto seq = read_part<file::Sequence>(v, "normalizer");
    if (!seq) return Fail(seq.error());
    for (const auto& n : seq->normalizers)
      if (auto ok = add_normalizer(n); !ok) return ok;
  } else {
    return Fail("unsupported normalizer \"" + *type + "\" (supported: NFC, NFKC, Sequence)");
  }
  return {};
}

core::TextResult<> Tokenizer::Impl::add_pre_tokenizer(const nlohmann::json& v) {
  if (v.is_null()) return {};
  auto type = type_of(v, "pre_tokenizer");
  if (!type) return Fail(type.error());
  if (*type == "ByteLevel") {
    auto b = read_part<file::ByteLevel>(v, "pre_tokenizer");
    if (!b) return Fail(b.error());
    PreStep step;
    step.add_prefix_space = b->add_prefix_space;
    if (b->use_regex) {
      auto re = Regex::compile(std::string(kByteLevelPattern));
      if (!re) return Fail(re.error());
      step.regex = *re;
    }
    pre.push_back(std::move(step));
  } else if (*type == "Split") {
    auto s = read_part<file::Split>(v, "pre_tokenizer");
    if (!s) return Fail(s.error());
    // The split loop in pre_tokenize knows only how to keep a match as its own piece or drop it,
    // so anything else has to stop here.
    if (s->invert || (s->behavior != "Isolated" && s->behavior != "Removed")) {
      return Fail("unsupported Split pre_tokenizer behaviour \"" + s->behavior + "\"" + (s->invert ? " (inverted)" : "") +
                  " (supported: Isolated, Removed)");
    }
    std::string pattern;
    if (s->pattern.Regex) {
      pattern = *s->pattern.Regex;
    } else if (s->pattern.String) {  // a literal: every character escaped
      // Going byte by byte is fine for UTF-8, because the characters escaped are all ASCII and
      // never occur inside a multi-byte sequence. The literal a+b becomes a\+b.
      for (char c : *s->pattern.String) {
        if (std::string_view("\\^$.|?*+()[]{}-/#").find(c) != std::string_view::npos) pattern.push_back('\\');
        pattern.push_back(c);
      }
    } else {
      return Fail("pre_tokenizer: Split without a pattern");
    }
    auto re = Regex::compile(pattern);
    if (!re) return Fail(re.error());
    PreStep step;
    step.kind = s->behavior == "Isolated" ? PreStep::Kind::SplitIsolated : PreStep::Kind::SplitRemoved;
    step.regex = *re;
    pre.push_back(std::move(step));
  } else if (*type == "Sequence") {
    auto seq = read_part<file::Sequence>(v, "pre_tokenizer");
    if (!seq) return Fail(seq.error());
    for (const auto& p : seq->pretokenizers)
      if (auto ok = add_pre_tokenizer(p); !ok) return ok;
  } else {
    return Fail("unsupported pre_tokenizer \"" + *type + "\" (supported: ByteLevel, Split, Sequence)");
  }
  return {};
}

core::TextResult<> Tokenizer::Impl::set_model(const nlohmann::json& v) {
  auto type = type_of(v, "model");
  if (!type) return Fail(type.error());
  if (*type != "BPE") return Fail("unsupported model \"" + *type + "\" (supported: BPE)");
  auto m = read_part<file::Bpe>(v, "model");
  if (!m) return Fail(m.error());
  // The optional members are tested for presence, not value, so even a dropout of 0.0 is refused.
  if (m->dropout || m->continuing_subword_prefix || m->end_of_word_suffix || m->byte_fallback) {
    return Fail("unsupported BPE options (dropout, continuing_subword_prefix, end_of_word_suffix, byte_fallback)");
  }
  // The vocabulary has to be complete before the merges and the unknown token below, which are
  // turned into ids by looking them up in it.
  for (const auto& [piece, id] : m->vocab) {
    auto i = token_id(id);
    if (!i) return Fail(i.error());
    vocab.emplace(piece, *i);
  }
  for (std::size_t rank = 0; rank < m->merges.size(); ++rank) {
    const auto& item = m->merges[rank];
    std::string left, right;
    if (item.is_string()) {  // "left right"
      const auto& s = item.get_ref<const std::string&>();
      // Cuts at the first space: "ab c" gives "ab" and "c". A left piece that itself contains a
      // space can only be written in the array form.
      const auto space = s.find(' ');
      if (space == std::string::npos) return Fail("model: merge without a space: " + s);
      left = s.substr(0, space);
      right = s.substr(space + 1);
    } else if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      left = item[0].get<std::string>();
      right = item[1].get<std::string>();
    } else {
      return Fail("model: a merge is neither \"a b\" nor [\"a\", \"b\"]");
    }
    // The joined text must be in the vocabulary as well, because its id is what replaces the pair
    // in bpe.
    const auto l = vocab.find(left), r = vocab.find(right), joined = vocab.find(left + right);
    if (l == vocab.end() || r == vocab.end() || joined == vocab.end()) {
      return Fail("model: merge of pieces not in the vocabulary: " + left + " " + right);
    }
    // The rank is the position in the list, so earlier merges go first. If two entries give the
    // same pair of ids, try_emplace keeps the earlier one with its lower rank.
    merges.try_emplace({l->second, r->second}, rank, joined->second);
  }
  if (m->unk_token) {
    const auto u = vocab.find(*m->unk_token);
    if (u == vocab.end()) return Fail("model: unknown token " + *m->unk_token + " is not in the vocabulary");
    unk = u->second;
  }
  fuse_unk = m->fuse_unk;
  ignore_merges = m->ignore_merges;
  return {};
}

core::TextResult<> Tokenizer::Impl::add_post_processor(const nlohmann::json& v) {
  if (v.is_null()) return {};
  auto type = type_of(v, "post_processor");
  if (!type) return Fail(type.error());
  if (*type == "ByteLevel") {  // only moves offsets, which are not used here
    post.push_back(PostStep{});
  } else if (*type == "TemplateProcessing") {
    auto t = read_part<file::Template>(v, "post_processor");
    if (!t) return Fail(t.error());
    PostStep step;
    step.kind = PostKind::Template;
    for (const auto& item : t->single) {
      if (item.Sequence) {
        // Only the template for a single text is read, and in it the text is called A. Any other
        // name would ask for a second text, which encode does not have.
        if (item.Sequence->id != "A") return Fail("post_processor: single template names sequence " + item.Sequence->id);
        // The empty entry marks the place where encode puts the ids of the text.
        step.single.emplace_back(std::nullopt);
      } else if (item.SpecialToken) {
        // Names are resolved to ids at load, so an undefined special token fails here and encode
        // has nothing left to look up.
        const auto found = t->special_tokens.find(item.SpecialToken->id);
        if (found == t->special_tokens.end()) {
          return Fail("post_processor: special token " + item.SpecialToken->id + " is not defined");
        }
        std::vector<std::uint32_t> ids;
        for (auto id : found->second.ids) {
          auto i = token_id(id);
          if (!i) return Fail(i.error());
          ids.push_back(*i);
        }
        step.single.emplace_back(std::move(ids));
      } else {
        return Fail("post_processor: a template entry is neither SpecialToken nor Sequence");
      }
    }
    post.push_back(std::move(step));
  } else if (*type == "BertProcessing" || *type == "RobertaProcessing") {
    auto c = read_part<file::ClsSep>(v, "post_processor");
    if (!c) return Fail(c.error());
    auto cls = token_id(c->cls.second), sep = token_id(c->sep.second);
    if (!cls) return Fail(cls.error());
    if (!sep) return Fail(sep.error());
    PostStep step;
    step.kind = PostKind::Template;
    // The same result as a template of cls, the text, sep. With cls 0 and sep 2, the ids 5 6
    // become 0 5 6 2.
    step.single = {std::vector<std::uint32_t>{*cls}, std::nullopt, std::vector<std::uint32_t>{*sep}};
    post.push_back(std::move(step));
  } else if (*type == "Sequence") {
    auto seq = read_part<file::Sequence>(v, "post_processor");
    if (!seq) return Fail(seq.error());
    for (const auto& p : seq->processors)
      if (auto ok = add_post_processor(p); !ok) return ok;
  } else {
    return Fail("unsupported post_processor \"" + *type +
                "\" (supported: TemplateProcessing, BertProcessing, RobertaProcessing, ByteLevel, Sequence)");
  }
  return {};
}

// Applies the normalisers in order, going through UTF-16 because that is what ICU works on.
std::string Tokenizer::Impl::normalize(std::string text) const {
  for (const icu::Normalizer2* norm : normalizers) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = norm->normalize(icu::UnicodeString::fromUTF8(text), status);
    // Comes before the clear below, so when a normaliser fails the text goes on as the previous
    // step left it.
    if (U_FAILURE(status)) continue;
    // toUTF8String appends, so without this the normalised text would follow the old one.
    text.clear();
    out.toUTF8String(text);
  }
  return text;
}

// Each step cuts every piece left by the step before, so pieces only get smaller and keep their
// order. With a pattern that matches one digit, "a1b" gives a, 1, b when isolated and a, b when
// removed.
std::vector<std::string> Tokenizer::Impl::pre_tokenize(std::string text) const {
  std::vector<std::string> pieces{std::move(text)};
  for (const auto& step : pre) {
    std::vector<std::string> next;
    for (auto& piece : pieces) {
      // Applies to every piece reaching the step, not only the first. After an earlier Split, each
      // of its pieces gets its own leading space.
      if (step.kind == PreStep::Kind::ByteLevel && step.add_prefix_space && !piece.starts_with(' ')) {
        piece.insert(piece.begin(), ' ');
      }
      std::vector<std::string> split;
      if (!step.regex) {
        split.push_back(piece);
      } else {
        std::size_t at = 0;
        // Text between matches is kept for all kinds of step, and at marks the end of what has
        // been dealt with. Only the match itself is subject to the kind.
        for (auto [b, e] : step.regex->matches(piece)) {
          if (b > at) split.push_back(piece.substr(at, b - at));
          if (step.kind != PreStep::Kind::SplitRemoved) split.push_back(piece.substr(b, e - b));
          at = e;
        }
        if (at < piece.size()) split.push_back(piece.substr(at));
      }
      // The bytes are mapped after the split because the pattern has to see real letters, digits
      // and spaces. Afterwards " world" starts with U+0120, the spelling that bpe looks up, and
      // any later step works on the mapped text.
      if (step.kind == PreStep::Kind::ByteLevel) {
        const auto& chars = byte_characters();
        for (auto& s : split) {
          std::string mapped;
          for (unsigned char c : s) mapped += chars[c];
          s = std::move(mapped);
        }
      }
      for (auto& s : split)
        if (!s.empty()) next.push_back(std::move(s));
    }
    pieces = std::move(next);
  }
  return pieces;
}

void Tokenizer::Impl::bpe(const std::string& word, std::vector<std::uint32_t>& out) const {
  // With this set, a word that is in the vocabulary as a whole skips the merging. A word that is
  // not still goes through the merges below.
  if (ignore_merges) {
    if (auto whole = vocab.find(word); whole != vocab.end()) {
      out.push_back(whole->second);
      return;
    }
  }
  // The word's characters as tokens; a character outside the vocabulary becomes the unknown
  // token (consecutive ones fused when asked), or is left out when there is none.
  std::vector<std::uint32_t> symbols;
  // True only while the previous character was unknown. If x and y are unknown, "axyb" gives a,
  // unk, b when fused and a, unk, unk, b when not.
  bool last_unknown = false;
  for (std::size_t i = 0; i < word.size();) {
    // At least one byte, so that the loop always moves forward.
    const auto len = std::max<std::size_t>(1, core::utf8_sequence_at(word, i).length);
    const auto found = vocab.find(word.substr(i, len));
    i += len;
    if (found != vocab.end()) {
      symbols.push_back(found->second);
      last_unknown = false;
    } else if (unk) {
      if (!(fuse_unk && last_unknown)) symbols.push_back(*unk);
      last_unknown = true;
    }
  }
  // Merge the adjacent pair of lowest rank until none is left; equal pairs leftmost first.
  while (symbols.size() > 1) {
    // The size is no valid index of a pair, so it stands for no merge found.
    std::size_t best = symbols.size();
    std::pair<std::size_t, std::uint32_t> best_merge{std::numeric_limits<std::size_t>::max(), 0};
    // The whole word is scanned again after each merge, because the new token may form a pair with
    // a better rank than those seen before. With b c at rank 0 and a b at rank 1, "abc" becomes a,
    // bc, and the pair a b no longer exists.
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const auto m = merges.find({symbols[i], symbols[i + 1]});
      // The strict comparison is what makes the leftmost of equal pairs win: "aaa" with the merge
      // a a becomes aa, a.
      if (m != merges.end() && m->second.first < best_merge.first) {
        best = i;
        best_merge = m->second;
      }
    }
    if (best == symbols.size()) break;
    // The merged token takes the left half's place and the right half is erased, so the word gets
    // one symbol shorter each time and the loop ends.
    symbols[best] = best_merge.second;
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  // Appends without clearing, since encode collects the ids of all words in one vector.
  out.insert(out.end(), symbols.begin(), symbols.end());
}

// Points to an empty Impl and not to null, so encode needs no check. With no vocabulary and no
// unknown token, bpe drops every character.
Tokenizer::Tokenizer() : impl_(std::make_shared<const Impl>()) {}
Tokenizer::Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(const Tokenizer&) = default;
Tokenizer& Tokenizer::operator=(const Tokenizer&) = default;
// Moving takes the shared_ptr and leaves the source without an Impl. Assign to the source again
// before calling encode on it.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

core::TextResult<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file does not fail here: inserting no characters sets the fail bit on the output
  // stream, not on this one, and the JSON reader gets an empty text.
  if (in.bad()) return Fail("cannot read " + path.string());
  return from_json_text(text.str());
}

// Builds the Impl section by section and stops at the first error, so a caller gets either a
// complete Tokenizer or a message.
core::TextResult<Tokenizer> Tokenizer::from_json_text(std::string_view text) {
  auto f = json::from_text<file::Tokenizer>(text);
  if (!f) return Fail(f.error());
  auto impl = std::make_shared<Impl>();
  if (auto ok = impl->add_normalizer(f->normalizer); !ok) return Fail(ok.error());
  if (auto ok = impl->add_pre_tokenizer(f->pre_tokenizer); !ok) return Fail(ok.error());
  if (auto ok = impl->set_model(f->model); !ok) return Fail(ok.error());
  if (auto ok = impl->add_post_processor(f->post_processor); !ok) return Fail(ok.error());
  for (const auto& a : f->added_tokens) {
    auto id = token_id(a.id);
    if (!id) return Fail(id.error());
    // An empty content would match at every position in encode without moving past it, and the
    // loop there would not end.
    if (!a.content.empty()) impl->added.emplace_back(a.content, *id);
  }
  // Stable, so tokens of equal length stay in file order, and of two with the same content the
  // first one is used.
  std::ranges::stable_sort(impl->added, [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return Tokenizer(std::shared_ptr<const Impl>(std::move(impl)));
}

core::TextResult<Encoding> Tokenizer::encode(std::string_view raw) const {
  const Impl& t = *impl_;
  // Ill-formed bytes become U+FFFD before anything looks at characters.
  const std::string text = core::to_valid_utf8(raw);
  std::vector<std::uint32_t> ids;
  // Added tokens are matched in the text as written and never split further.
  std::size_t at = 0, plain_from = 0;
  // Encodes the plain text from plain_from up to end. The caller moves plain_from on afterwards.
  // Each stretch is normalised and split by itself, so no merge reaches across an added token, and
  // a prefix space is added to each stretch that needs one.
  auto flush_plain = [&](std::size_t end) {
    if (end > plain_from) {
      for (const auto& word : t.pre_tokenize(t.normalize(text.substr(plain_from, end - plain_from)))) t.bpe(word, ids);
    }
  };
  while (at < text.size()) {
    // Near the end of the text compare uses only the bytes that are left, so a token longer than
    // these cannot match.
    const auto hit = std::ranges::find_if(t.added, [&](const auto& a) { return text.compare(at, a.first.size(), a.first) == 0; });
    if (hit != t.added.end()) {
      flush_plain(at);
      ids.push_back(hit->second);
      at += hit->first.size();
      plain_from = at;
    } else {
      at += core::utf8_sequence_at(text, at).length;
    }
  }
  flush_plain(text.size());

  // Each template wraps the output of the one before. They run even when the text gave no ids, so
  // an empty text still gets its special tokens.
  for (const auto& step : t.post) {
    if (step.kind != PostKind::Template) continue;
    std::vector<std::uint32_t> with;
    for (const auto& part : step.single) {
      if (part) {
        with.insert(with.end(), part->begin(), part->end());
      } else {
        with.insert(with.end(), ids.begin(), ids.end());
      }
    }
    ids = std::move(with);
  }
  Encoding e;
  // The mask takes its length from ids and so must be filled before ids is moved away.
  e.attention_mask.assign(ids.size(), 1);
  e.ids = std::move(ids);
  return e;
}

}  // namespace kelvra::recognizers
