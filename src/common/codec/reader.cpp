// The bounded reader of outside JSON: the bytes become valid UTF-8 without lone
// surrogate escapes on their way in, a byte scanner finds where one value's text ends
// (keeping nothing but that text while the value is incomplete), and only a complete
// value is parsed, its events building it without recursion.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "common/codec/codec.h"
#include "common/locks/locks.h"

namespace codec {
namespace {

using nlohmann::json;

// One read's worth, held twice per stream (the raw bytes and the repaired text):
// larger reads save little once a read already brings a hundred objects, and would
// cost every peer the memory.
constexpr std::size_t kReadSize = 8 * 1024;
// The first allocation of a value's text; it doubles up to the free part.
constexpr std::size_t kFirstText = 256;
// Beyond the free part a value's text grows by a quarter, at least by this much: few
// copies, and little held beyond what has arrived.
constexpr std::size_t kTextStep = 64 * 1024;
// The parser quotes the token it failed in, which can be as long as the value: an
// error text keeps at most the end of it.
constexpr std::size_t kErrorTail = 40;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool isNumberByte(unsigned char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool isLiteralByte(unsigned char c) { return c >= 'a' && c <= 'z'; }

// What JSON allows between the tokens of a container, strings aside.
bool fitsBetweenTokens(unsigned char c) {
  return isBlank(c) || c == ',' || c == ':' || isNumberByte(c) ||
         std::string_view("truefalsn").find(static_cast<char>(c)) != std::string_view::npos;
}

// The parser's message up to its first quote, then the end of what it quotes.
std::string excerpt(std::string text) {
  const std::size_t quote = text.find('\'');
  if (quote == std::string::npos || text.size() - quote <= 2 * kErrorTail) return text;
  std::size_t tail = text.size() - kErrorTail;
  while (tail < text.size() && isContinuation(text[tail])) ++tail;
  return text.substr(0, quote + 1) + "..." + text.substr(tail);
}

// The place where the parser stands once it has read `read` bytes of input, as it
// counts: lines from 1, columns in bytes since the last line feed, the end of the
// input as one more byte.
std::string placeIn(std::string_view input, std::size_t read) {
  const std::string_view before = input.substr(0, read);
  const std::size_t lastLine = before.rfind('\n');
  const std::size_t column = read - (lastLine == std::string_view::npos ? 0 : lastLine + 1);
  const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// An error in the parser's own form, once `read` bytes of input, the one that failed
// included, have been read.
std::string syntaxError(std::string_view input, std::size_t read, const std::string& what) {
  return "[json.exception.parse_error.101] parse error" + placeIn(input, read) +
         ": syntax error while parsing value - " + what;
}

// The parser's error with its place moved to `read` bytes into input; a message that
// carries no place stays as it is.
std::string movedTo(const std::string& message, std::string_view input, std::size_t read) {
  if (!message.starts_with("[json.exception.parse_error.")) return message;
  const std::size_t at = message.find(" at line ");
  const std::size_t end = at == std::string::npos ? at : message.find(": ", at);
  if (end == std::string::npos) return message;
  return message.substr(0, at) + placeIn(input, read) + message.substr(end);
}

// The character that starts text (valid UTF-8), as the parser quotes a token.
std::string quoted(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x20) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "<U+%.4X>", lead);
    return buf;
  }
  const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::string(text.substr(0, len));
}

std::string tooLarge() { return "value exceeds " + std::to_string(kMaxValueBytes) + " bytes"; }

// Replaces every \u escape of a lone UTF-16 surrogate with \ufffd. Such an escape is
// valid JSON, but its text cannot be UTF-8 and the parser refuses it; like an invalid
// byte, it becomes U+FFFD. Tracks whether it is inside a string; holds back only an
// escape it has not seen to its end, which is never the last byte of a value.
class SurrogateFilter {
 public:
  void feed(std::string_view in, std::string& out) {
    std::size_t i = 0;
    while (i < in.size()) {
      if (!held_.empty()) {
        take(in[i++], out);
        continue;
      }
      const auto stop = in.find_first_of(inString_ ? "\"\\" : "\"", i);
      if (stop == std::string_view::npos) {
        out.append(in.substr(i));
        return;
      }
      out.append(in.substr(i, stop - i));
      if (in[stop] == '\\') {
        held_ = '\\';
      } else {
        out += '"';
        inString_ = !inString_;
      }
      i = stop + 1;
    }
  }

  // The end of the stream: what is held goes out as it came.
  void finish(std::string& out) { release(out); }

 private:
  // held_ is a backslash and what followed it.
  void take(char ch, std::string& out) {
    held_ += ch;
    const std::size_t n = held_.size();
    if (n == 2) {
      if (ch != 'u') release(out);
    } else if (n <= 6) {
      if (!isHex(ch)) {
        release(out);  // not an escape: the parser says so
      } else if (n == 6) {
        const unsigned v = hexAt(2);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          replace(out, "");
        } else if (v < 0xD800 || v > 0xDBFF) {
          release(out);
        }  // else a high surrogate: its low half must follow
      }
    } else {
      bool fits = n == 7 ? ch == '\\' : n == 8 ? ch == 'u' : isHex(ch);
      if (fits && n == 12) {
        const unsigned v = hexAt(8);
        fits = v >= 0xDC00 && v <= 0xDFFF;
        if (fits) release(out);
      }
      if (!fits) replace(out, held_.substr(6));
    }
  }

  unsigned hexAt(std::size_t pos) const {
    return static_cast<unsigned>(std::stoul(held_.substr(pos, 4), nullptr, 16));
  }

  void release(std::string& out) {
    out += held_;
    held_.clear();
  }

  // The held lone surrogate becomes U+FFFD; what followed it is read afresh.
  void replace(std::string& out, std::string rest) {
    held_.clear();
    out += "\\ufffd";
    feed(rest, out);
  }

  std::string held_;
  bool inString_ = false;
};

// Finds where one value's text ends, from its first byte on, building nothing. It
// follows strings and the nesting of containers, and stops early at a byte that
// cannot belong to the value (a closer of the other kind, a control character in a
// string, a byte no token has, one level too deep), so that such text fails at once:
// the parser, given the text up to that byte, reports the first error in it.
class Framer {
 public:
  enum class Step { kMore, kComplete, kBroken };
  struct Result {
    std::size_t taken;
    Step step;
  };

  // first: the value's first byte. objectOnly: a top-level 'n' can only be null.
  void begin(unsigned char first, bool objectOnly) {
    open_.clear();
    inString_ = escaped_ = false;
    matched_ = 0;
    if (first == '{' || first == '[' || first == '"') {
      kind_ = Kind::kStructure;
    } else if (first == 'n' && objectOnly) {
      kind_ = Kind::kNull;
    } else {
      kind_ = isLiteralByte(first) ? Kind::kLiteral : Kind::kNumber;
    }
  }

  // Takes bytes of the value from in, up to its end.
  Result feed(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
      const auto c = static_cast<unsigned char>(in[i++]);
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inString_ = false;
          if (open_.empty()) return {i, Step::kComplete};
        } else if (c < 0x20) {
          return {i, Step::kBroken};
        }
        continue;
      }
      switch (kind_) {
        case Kind::kNumber:
          if (!isNumberByte(c)) return {i - 1, Step::kComplete};
          break;
        case Kind::kLiteral:
          if (!isLiteralByte(c)) return {i - 1, Step::kComplete};
          break;
        case Kind::kNull:
          if (c != static_cast<unsigned char>("null"[matched_])) return {i, Step::kBroken};
          if (++matched_ == 4) return {i, Step::kComplete};
          break;
        case Kind::kStructure:
          if (auto step = structure(c); step != Step::kMore) return {i, step};
          break;
      }
    }
    return {i, Step::kMore};
  }

  // At the end of the input: a top-level number or literal ends there too.
  bool endsAtEnd() const { return kind_ == Kind::kNumber || kind_ == Kind::kLiteral; }

  // The null that a stream reads as the empty object.
  bool isNull() const { return kind_ == Kind::kNull; }

 private:
  enum class Kind { kStructure, kNumber, kLiteral, kNull };

  Step structure(unsigned char c) {
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      if (open_.size() == kMaxDepth) return Step::kBroken;
      open_.push_back(c == '{');
    } else if (c == '}' || c == ']') {
      if (open_.empty() || open_.back() != (c == '}')) return Step::kBroken;
      open_.pop_back();
      if (open_.empty()) return Step::kComplete;
    } else if (!fitsBetweenTokens(c)) {
      return Step::kBroken;
    }
    return Step::kMore;
  }

  Kind kind_ = Kind::kStructure;
  std::vector<bool> open_;  // the open containers, outermost first; true: an object
  bool inString_ = false;
  bool escaped_ = false;
  std::size_t matched_ = 0;  // of "null"
};

// What building a value takes from the allocator, counted as it is built: each value
// its slot (twice over in an array, which grows by doubling), an object or array its
// container, an object's member its tree node and key, a string its characters; every
// block with the allocator's own overhead. Close enough to bound what one value costs,
// whatever its shape: an empty object in an array takes 96 bytes for its 3 of text
// (64 where pointers are 4 bytes).
constexpr std::size_t kBlockOverhead = 2 * sizeof(void*);
constexpr std::size_t kShortString = 15;  // kept inside the string object itself

constexpr std::size_t block(std::size_t bytes) { return bytes + kBlockOverhead; }

std::size_t textCost(const std::string& text) {
  return text.size() > kShortString ? block(text.size() + 1) : 0;
}

// Builds one value from the parser's events: every number a double, of a key written
// twice the later value; nesting beyond kMaxDepth fails, and so does building more
// than `limit` bytes.
class Builder {
 public:
  explicit Builder(std::size_t limit) : limit_(limit) {}

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  // How many bytes of the text the parser had read when it failed.
  std::size_t errorRead() const { return errorRead_; }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(static_cast<double>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(static_cast<double>(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return spend(block(sizeof(std::string)) + textCost(v)) && put(std::move(v)); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return spend(0) && open(json::object()); }
  bool key(std::string& k) {
    // A member's node: its key, its value and the tree's links.
    if (!spendBare(block(sizeof(json::object_t::value_type) + 4 * sizeof(void*)) + textCost(k))) return false;
    member_ = &(*path_.back())[k];
    return true;
  }
  bool end_object() { return close(block(sizeof(json::object_t))); }
  bool start_array(std::size_t) { return spend(0) && open(json::array()); }
  bool end_array() { return close(block(sizeof(json::array_t))); }
  bool parse_error(std::size_t read, const std::string&, const nlohmann::detail::exception& e) {
    errorRead_ = read;
    return fail(e.what());
  }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Counts bytes, and the slot of the value that comes next: an array's element, or
  // the root (a member's is its node). A container's own block counts once it is
  // closed: so an unclosed chain of containers, all that text cut short can leave,
  // takes no more per byte than any other value.
  bool spend(std::size_t bytes) {
    if (path_.empty()) {
      bytes += sizeof(json);
    } else if (path_.back()->is_array()) {
      bytes += 2 * sizeof(json);
    }
    return spendBare(bytes);
  }

  json* place(json&& v) {
    json& parent = *path_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  template <class V>
  bool put(V&& v) {
    if constexpr (!std::is_same_v<std::decay_t<V>, std::string>) {
      if (!spend(0)) return false;
    }
    if (path_.empty()) {
      root_ = json(std::forward<V>(v));
    } else {
      place(json(std::forward<V>(v)));
    }
    return true;
  }

  bool open(json&& container) {
    if (path_.empty()) {
      root_ = std::move(container);
      path_.push_back(&root_);
      return true;
    }
    if (path_.size() >= kMaxDepth) return fail("exceeded max depth of " + std::to_string(kMaxDepth));
    path_.push_back(place(std::move(container)));
    return true;
  }

  bool close(std::size_t block) {
    path_.pop_back();
    return spendBare(block);
  }

  bool spendBare(std::size_t bytes) {
    if (bytes > limit_ - built_) return fail("value builds into more than " + std::to_string(limit_) + " bytes");
    built_ += bytes;
    return true;
  }

  const std::size_t limit_;
  std::size_t built_ = 0;
  json root_;
  std::vector<json*> path_;  // the open containers, outermost first
  json* member_ = nullptr;   // where the value of the last key goes
  std::string error_;
  std::size_t errorRead_ = 0;
};

// What a top-level value that is not an object is called when a stream refuses it;
// nullptr for a byte that starts no value.
const char* kindOf(unsigned char first) {
  if (first == '[') return "an array";
  if (first == '"') return "a string";
  if (first == 't' || first == 'f') return "a boolean";
  if (first == '-' || isDigit(first)) return "a number";
  return nullptr;
}

bool startsValue(unsigned char first) { return first == '{' || first == 'n' || kindOf(first) != nullptr; }

}  // namespace

// --- the stream ----------------------------------------------------------------

struct ValueStream::Impl {
  // budget: none for whole texts. whole: a text of one value of any kind.
  Impl(Source source, Budget* budget, Budget::Interrupt* interrupt, bool whole)
      : source(std::move(source)), budget(budget), interrupt(interrupt), whole(whole) {}

  // A whole text's own bytes, in which its errors are placed.
  std::string_view input;

  Decoded next() {
    claim.reset();  // the caller is done with the last value
    if (failed) return DecodeError{*failed};
    try {
      Decoded next = readValue();
      // What follows a failure is no value: the stream is over, and gives its memory back.
      if (auto* err = std::get_if<DecodeError>(&next)) {
        failed = err->text;
        claim.reset();
        std::vector<char>().swap(text);
      }
      return next;
    } catch (const std::bad_alloc& e) {
      return fail(e);
    } catch (const std::length_error& e) {
      return fail(e);
    }
  }

  // After the value of a whole text: nothing but whitespace may follow.
  std::optional<std::string> expectEnd() {
    for (;;) {
      if (pos == chunk.size() && !fill()) return readError ? std::optional(excerpt(*readError)) : std::nullopt;
      if (!isBlank(static_cast<unsigned char>(chunk[pos]))) {
        return syntaxError(input, rawTaken + 1, "unexpected '" + quoted(std::string_view(chunk).substr(pos)) +
                                                    "'; expected end of input");
      }
      ++rawTaken;  // a blank is one byte, raw or repaired
      ++pos;
    }
  }

 private:
  Decoded readValue() {
    for (;;) {
      if (pos == chunk.size() && !fill()) return ended();
      if (!isBlank(static_cast<unsigned char>(chunk[pos]))) break;
      ++pos;
    }
    if (auto err = refused()) return DecodeError{*err};
    if (budget) claim.emplace(*budget, interrupt);
    stallLeft = budget ? budget->limits().stall : std::chrono::milliseconds{0};
    framer.begin(static_cast<unsigned char>(chunk[pos]), !whole);
    for (;;) {
      if (pos == chunk.size() && !fill()) {
        if (readError) return DecodeError{excerpt(*readError)};
        break;  // the parser tells what is missing, unless a number or literal ends here
      }
      const std::size_t room = kMaxValueBytes - text.size();
      const auto [taken, step] = framer.feed(std::string_view(chunk).substr(pos, room + 1));
      if (taken > room) return DecodeError{tooLarge()};
      if (auto err = append(std::string_view(chunk).substr(pos, taken))) return DecodeError{*err};
      pos += taken;
      if (step != Framer::Step::kMore) break;
    }
    return build();
  }

  // Why the value that begins at pos is refused at its first byte, if it is.
  std::optional<std::string> refused() const {
    const std::string_view at = std::string_view(chunk).substr(pos);
    if (at.starts_with(kByteOrderMark)) {
      // The parser would skip it; here it is a stray character.
      return refusal("unexpected byte-order mark; expected '[', '{', or a literal");
    }
    const auto first = static_cast<unsigned char>(at[0]);
    if (!startsValue(first)) return refusal("invalid literal; last read: '" + quoted(at) + "'");
    if (!whole && kindOf(first)) return std::string("cannot decode ") + kindOf(first) + " into an object";
    return std::nullopt;
  }

  // A value refused at its first byte: a whole text places it in its input, a stream
  // at the value's start.
  std::string refusal(const std::string& what) const {
    return whole ? syntaxError(input, rawRead(0) + 1, what) : syntaxError(std::string_view(chunk).substr(pos), 1, what);
  }

  // The value's text is complete, or ends early where it cannot go on.
  Decoded build() {
    if (framer.isNull() && std::string_view(text.data(), text.size()) == "null") {
      dropText();
      return json::object();
    }
    // What the value may build, held before it is built: the most it can take.
    std::size_t mayBuild = Budget::kMaxBuiltBytes;
    if (text.size() < mayBuild / Budget::kBuildFactor) mayBuild = text.size() * Budget::kBuildFactor;
    if (claim) {
      if (auto err = claim->holdParse(mayBuild, text.size() <= budget->limits().freeText)) return DecodeError{*err};
    }
    Builder builder(mayBuild);
    const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &builder, json::input_format_t::json,
                                    /*strict=*/true);
    if (whole) rawTaken = rawRead(text.size());
    dropText();
    if (ok) return builder.take();
    if (whole) return DecodeError{excerpt(movedTo(builder.error(), input, rawRead(builder.errorRead())))};
    return DecodeError{excerpt(builder.error())};
  }

  // Appends to the value's text; its memory beyond the free part waits for the budget.
  std::optional<std::string> append(std::string_view bytes) {
    const std::size_t need = text.size() + bytes.size();
    if (need > text.capacity()) {
      const std::size_t freeText = budget ? budget->limits().freeText : kMaxValueBytes;
      const std::size_t cap = text.capacity();
      std::size_t next = need <= freeText ? std::min(freeText, std::max({need, 2 * cap, kFirstText}))
                                          : std::min(kMaxValueBytes, std::max(need, cap + std::max(cap / 4, kTextStep)));
      if (claim) {
        if (auto err = claim->holdText(next)) return err;
      }
      text.reserve(next);
    }
    text.insert(text.end(), bytes.begin(), bytes.end());
    return std::nullopt;
  }

  // A small text is kept for the next value; a larger one goes back with its budget.
  void dropText() {
    if (budget && text.capacity() > budget->limits().freeText) {
      std::vector<char>().swap(text);
      claim->releaseText();
    } else {
      text.clear();
    }
  }

  // How much of a whole text's raw input has been read once `bytes` of its value's
  // repaired text have: only blanks come before the value, and they are not repaired.
  std::size_t rawRead(std::size_t bytes) const {
    const std::size_t start = std::min(input.find_first_not_of(" \t\r\n"), input.size());
    return start + detail::rawLength(input.substr(start), bytes);
  }

  Decoded ended() const {
    if (readError) return DecodeError{excerpt(*readError)};
    return CleanEnd{};
  }

  template <class E>
  Decoded fail(const E& e) {
    claim.reset();
    std::vector<char>().swap(text);
    failed = std::string("out of memory: ") + e.what();
    return DecodeError{*failed};
  }

  // Reads until there is text or the stream has ended; false at the end.
  bool fill() {
    if (!raw) raw = std::make_unique<char[]>(kReadSize);
    while (!atEnd) {
      auto got = readSource();
      if (auto* err = std::get_if<std::string>(&got)) {
        readError = std::move(*err);
        atEnd = true;
        break;
      }
      const std::size_t n = std::get<std::size_t>(got);
      atEnd = n == 0;
      const std::string_view bytes(raw.get(), partial + n);
      // The start of a sequence that the next read completes waits at the front.
      const std::size_t cut = atEnd ? 0 : detail::cutSequenceTail(bytes);
      chunk.clear();
      pos = 0;
      surrogates.feed(detail::sanitizeUtf8(bytes.substr(0, bytes.size() - cut)), chunk);
      if (atEnd) surrogates.finish(chunk);
      std::memmove(raw.get(), bytes.data() + bytes.size() - cut, cut);
      partial = cut;
      if (!chunk.empty()) return true;
    }
    chunk.clear();
    pos = 0;
    return false;
  }

  // A read, timed while the value holds shared text: the time its peer keeps it
  // waiting counts against the value's allowance, and waits no longer than what is left.
  ReadResult readSource() {
    char* const buf = raw.get() + partial;
    const std::size_t len = kReadSize - partial;
    if (!claim || !claim->holdsSharedText()) return source(buf, len, std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    ReadResult got = source(buf, len, stallLeft);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    stallLeft = std::max(stallLeft - waited, std::chrono::milliseconds{0});
    if (std::holds_alternative<TimedOut>(got)) {
      return "value stalled: its peer kept it waiting " + std::to_string(budget->limits().stall.count()) +
             " ms in all while it held shared memory";
    }
    return got;
  }

  Source source;
  Budget* const budget;
  Budget::Interrupt* const interrupt;
  const bool whole;
  std::chrono::milliseconds stallLeft{0};  // of the value being read

  std::unique_ptr<char[]> raw;  // bytes read, of which the first `partial` wait for the rest of a sequence
  std::size_t partial = 0;
  SurrogateFilter surrogates;
  std::string chunk;  // repaired text read; from pos on not yet taken
  std::size_t pos = 0;
  bool atEnd = false;
  std::optional<std::string> readError;

  Framer framer;
  std::vector<char> text;             // of the value being read
  std::optional<Budget::Claim> claim;  // the share of the value being read or last returned
  std::optional<std::string> failed;  // memory ran out: the stream is over
  std::size_t rawTaken = 0;  // of a whole text's input, by its value and the blanks after it
};

ValueStream::ValueStream(Source source, Budget& budget, Budget::Interrupt* interrupt)
    : source_(std::move(source)), budget_(&budget), interrupt_(interrupt) {}
ValueStream::~ValueStream() = default;

Decoded ValueStream::next() {
  if (!impl_) {
    try {
      impl_ = std::make_unique<Impl>(std::move(source_), budget_, interrupt_, /*whole=*/false);
    } catch (const std::bad_alloc& e) {
      return DecodeError{std::string("out of memory: ") + e.what()};
    }
  }
  return impl_->next();
}

std::optional<std::string> read(std::string_view text, nlohmann::json& out) {
  if (text.size() > kMaxValueBytes) return tooLarge();
  const std::string_view input = text;
  try {
    ValueStream::Impl stream(
        [&](char* buf, std::size_t len, std::optional<std::chrono::milliseconds>) -> ValueStream::ReadResult {
          const std::size_t n = std::min(len, text.size());
          std::memcpy(buf, text.data(), n);
          text.remove_prefix(n);
          return n;
        },
        /*budget=*/nullptr, /*interrupt=*/nullptr, /*whole=*/true);
    stream.input = input;
    Decoded next = stream.next();
    if (auto* err = std::get_if<DecodeError>(&next)) return err->text;
    if (std::holds_alternative<CleanEnd>(next)) {
      return "[json.exception.parse_error.101] parse error" + placeIn(input, input.size() + 1) +
             ": attempting to parse an empty input; check that your input string or stream contains the expected "
             "JSON";
    }
    if (auto err = stream.expectEnd()) return err;
    out = std::move(std::get<json>(next));
    return std::nullopt;
  } catch (const std::bad_alloc& e) {
    return std::string("out of memory: ") + e.what();
  }
}

}  // namespace codec
