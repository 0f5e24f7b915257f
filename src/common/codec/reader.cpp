// The bounded reader of outside JSON: the bytes become valid UTF-8 without lone
// surrogate escapes on their way in, the parser's events build the value without
// recursion, and the text of one value is cut off at kMaxValueBytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <istream>
#include <streambuf>

#include "common/codec/codec.h"

namespace codec {
namespace {

using nlohmann::json;

// One read's worth, held three times per stream (the raw bytes, the checked text and
// the filtered text): larger reads save little once a read already brings a hundred
// objects, and would cost every peer the memory.
constexpr std::size_t kReadSize = 8 * 1024;
// The parser quotes the token it failed in, which can be as long as the value: an
// error text keeps at most the end of it.
constexpr std::size_t kErrorTail = 40;

bool isHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The parser's message up to its first quote, then the end of what it quotes.
std::string excerpt(std::string text) {
  const std::size_t quote = text.find('\'');
  if (quote == std::string::npos || text.size() - quote <= 2 * kErrorTail) return text;
  std::size_t tail = text.size() - kErrorTail;
  while (tail < text.size() && isContinuation(text[tail])) ++tail;
  return text.substr(0, quote + 1) + "..." + text.substr(tail);
}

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

// The source as a stream of valid UTF-8 with no lone surrogate escapes. It asks the
// source for more only when the parser has taken everything, so a value is complete
// as soon as its last byte has arrived. While a value is read, the parser sees at
// most kMaxValueBytes of text: beyond that the stream ends, and tooLarge() says why.
class TextBuf : public std::streambuf {
 public:
  explicit TextBuf(ValueStream::Source source) : source_(std::move(source)) {
    setg(text_.data(), text_.data(), text_.data());
    windowStart_ = gptr();
  }

  const std::optional<std::string>& error() const { return error_; }
  bool tooLarge() const { return tooLarge_; }

  void beginValue() {
    capped_ = true;
    used_ = 0;
    tooLarge_ = false;
    openWindow();
  }

  void endValue() {
    capped_ = false;
    openWindow();
  }

 protected:
  int_type underflow() override {
    if (capped_) used_ += static_cast<std::size_t>(gptr() - windowStart_);
    if (gptr() == textEnd() && !fill()) return traits_type::eof();
    openWindow();
    if (gptr() == egptr()) {
      tooLarge_ = true;
      return traits_type::eof();
    }
    return traits_type::to_int_type(*gptr());
  }

 private:
  char* textEnd() { return text_.data() + text_.size(); }

  // Lets the parser see what is read, up to what is left of the value's allowance.
  void openWindow() {
    windowStart_ = gptr();
    std::size_t room = static_cast<std::size_t>(textEnd() - gptr());
    if (capped_) room = std::min(room, kMaxValueBytes - used_);
    setg(text_.data(), gptr(), gptr() + room);
  }

  // Reads until there is text or the stream has ended; false at the end.
  bool fill() {
    while (!atEnd_) {
      auto got = source_(raw_.data() + partial_, raw_.size() - partial_);
      if (auto* err = std::get_if<std::string>(&got)) {
        error_ = std::move(*err);
        atEnd_ = true;
        break;
      }
      const std::size_t n = std::get<std::size_t>(got);
      atEnd_ = n == 0;
      const std::string_view raw(raw_.data(), partial_ + n);
      // The start of a sequence that the next read completes waits at the front.
      const std::size_t cut = atEnd_ ? 0 : detail::cutSequenceTail(raw);
      text_.clear();
      surrogates_.feed(detail::sanitizeUtf8(raw.substr(0, raw.size() - cut)), text_);
      if (atEnd_) surrogates_.finish(text_);
      std::memmove(raw_.data(), raw.data() + raw.size() - cut, cut);
      partial_ = cut;
      setg(text_.data(), text_.data(), text_.data());
      if (!text_.empty()) return true;
    }
    setg(text_.data(), textEnd(), textEnd());
    return false;
  }

  ValueStream::Source source_;
  std::array<char, kReadSize> raw_{};
  std::size_t partial_ = 0;
  SurrogateFilter surrogates_;
  std::string text_;
  bool atEnd_ = false;
  std::optional<std::string> error_;

  bool capped_ = false;
  std::size_t used_ = 0;  // text of the value taken before the current window
  char* windowStart_ = nullptr;
  bool tooLarge_ = false;
};

// Builds one value from the parser's events: every number a double, of a key written
// twice the later value; nesting beyond kMaxDepth fails. With objectsOnly, a
// top-level null is the empty object and any other top-level value that is not an
// object fails at once.
class Builder {
 public:
  explicit Builder(bool objectsOnly) : objectsOnly_(objectsOnly) {}

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(static_cast<double>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(static_cast<double>(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(std::string& k) {
    member_ = &(*path_.back())[k];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  bool notAnObject(const char* what) {
    return fail(std::string("cannot decode ") + what + " into an object");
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
    using T = std::remove_cvref_t<V>;
    if (!path_.empty()) {
      place(json(std::forward<V>(v)));
      return true;
    }
    if (!objectsOnly_) {
      root_ = json(std::forward<V>(v));
      return true;
    }
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      root_ = json::object();
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      return notAnObject("a boolean");
    } else if constexpr (std::is_same_v<T, double>) {
      return notAnObject("a number");
    } else {
      return notAnObject("a string");
    }
  }

  bool open(json&& container) {
    if (path_.empty()) {
      if (objectsOnly_ && !container.is_object()) return notAnObject("an array");
      root_ = std::move(container);
      path_.push_back(&root_);
      return true;
    }
    if (path_.size() >= kMaxDepth) return fail("exceeded max depth of " + std::to_string(kMaxDepth));
    path_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    path_.pop_back();
    return true;
  }

  const bool objectsOnly_;
  json root_;
  std::vector<json*> path_;  // the open containers, outermost first
  json* member_ = nullptr;   // where the value of the last key goes
  std::string error_;
};

}  // namespace

struct ValueStream::Impl {
  Impl(Source source, bool objectsOnly) : buf(std::move(source)), in(&buf), objectsOnly(objectsOnly) {}

  // strict: the value must be all that is left of the stream.
  Decoded next(bool strict) {
    for (;;) {
      const auto ch = buf.sgetc();
      if (ch == std::char_traits<char>::eof()) return ended();
      if (!isBlank(ch)) break;
      buf.sbumpc();
    }
    // The parser would skip a byte-order mark; here it is a stray character.
    if (static_cast<unsigned char>(buf.sgetc()) == 0xEF) {
      return DecodeError{
          "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
          "unexpected byte-order mark; expected '[', '{', or a literal"};
    }
    Builder builder(objectsOnly);
    buf.beginValue();
    const bool ok = json::sax_parse(in, &builder, json::input_format_t::json, strict);
    const bool tooLarge = buf.tooLarge();
    buf.endValue();
    if (ok) return builder.take();
    if (buf.error()) return DecodeError{excerpt(*buf.error())};
    if (tooLarge) return DecodeError{"value exceeds " + std::to_string(kMaxValueBytes) + " bytes"};
    return DecodeError{excerpt(builder.error())};
  }

  Decoded ended() const {
    if (buf.error()) return DecodeError{excerpt(*buf.error())};
    return CleanEnd{};
  }

  TextBuf buf;
  std::istream in;
  const bool objectsOnly;
};

ValueStream::ValueStream(Source source, bool objectsOnly)
    : impl_(std::make_unique<Impl>(std::move(source), objectsOnly)) {}
ValueStream::~ValueStream() = default;

Decoded ValueStream::next() { return impl_->next(/*strict=*/false); }

std::optional<std::string> read(std::string_view text, nlohmann::json& out) {
  if (text.size() > kMaxValueBytes) return "value exceeds " + std::to_string(kMaxValueBytes) + " bytes";
  ValueStream::Impl stream(
      [&](char* buf, std::size_t len) -> std::variant<std::size_t, std::string> {
        const std::size_t n = std::min(len, text.size());
        std::memcpy(buf, text.data(), n);
        text.remove_prefix(n);
        return n;
      },
      /*objectsOnly=*/false);
  Decoded next = stream.next(/*strict=*/true);
  if (auto* value = std::get_if<json>(&next)) {
    out = std::move(*value);
    return std::nullopt;
  }
  if (auto* err = std::get_if<DecodeError>(&next)) return err->text;
  return "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an empty input; "
         "check that your input string or stream contains the expected JSON";
}

}  // namespace codec
