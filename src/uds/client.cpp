// One connected peer: its reader and the JSON stream it reads.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <istream>
#include <optional>
#include <streambuf>
#include <system_error>
#include <variant>

#include "uds/internal.h"

namespace uds {

using detail::log;

namespace {

using nlohmann::json;

// Nesting deeper than this is refused: the decoded value is built without recursion,
// but whoever walks it later may recurse.
constexpr std::size_t kMaxDepth = 10000;
// One read's worth, held three times per peer (the raw bytes on the reader's stack,
// the checked text and the filtered text): larger reads save little once a read
// already brings a hundred objects, and would cost every peer the memory.
constexpr std::size_t kReadSize = 8 * 1024;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Copies bytes to out, replacing each byte that does not begin a valid UTF-8
// sequence with U+FFFD (a broken sequence of three bytes gives three). Returns how
// many bytes it took: short of len only when the input ends inside a sequence that
// is valid so far and more bytes may still come (atEnd false).
std::size_t sanitizeUtf8(const unsigned char* p, std::size_t len, bool atEnd, std::string& out) {
  std::size_t i = 0;
  while (i < len) {
    if (p[i] < 0x80) {
      std::size_t j = i;
      while (j < len && p[j] < 0x80) ++j;
      out.append(reinterpret_cast<const char*>(p + i), j - i);
      i = j;
      continue;
    }
    const unsigned char lead = p[i];
    std::size_t need = 0;  // continuation bytes
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;  // overlong
      if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;  // overlong
      if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    }
    std::size_t k = 1;
    bool valid = need > 0;
    for (; valid && k <= need && i + k < len; ++k) {
      const unsigned char b = p[i + k];
      valid = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (valid && k <= need) {  // the input ended inside the sequence
      if (!atEnd) return i;
      valid = false;
    }
    if (valid) {
      out.append(reinterpret_cast<const char*>(p + i), need + 1);
      i += need + 1;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return len;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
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

  unsigned hexAt(std::size_t pos) const { return static_cast<unsigned>(std::stoul(held_.substr(pos, 4), nullptr, 16)); }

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

// The peer's socket as a stream of valid UTF-8 with no lone surrogate escapes: one
// read() per underflow, whatever it brings, so that a value is complete as soon as
// its last byte has arrived.
class SocketBuf : public std::streambuf {
 public:
  SocketBuf(int fd, const std::atomic<bool>& closed) : fd_(fd), closed_(closed) {}

  // Why the stream ended, when it was not the peer's clean close.
  const std::optional<std::system_error>& error() const { return error_; }

 protected:
  int_type underflow() override {
    while (gptr() == egptr()) {
      if (atEnd_) return traits_type::eof();
      ssize_t n = ::read(fd_, raw_.data() + partial_, raw_.size() - partial_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (n == 0 && closed_)) {
        // Once this side closed the socket, its end is a failure, not the peer's close.
        error_.emplace(n < 0 ? errno : EBADF, std::generic_category(), "read");
        return traits_type::eof();
      }
      atEnd_ = n == 0;
      const std::size_t len = partial_ + static_cast<std::size_t>(n);
      utf8_.clear();
      const std::size_t taken = sanitizeUtf8(raw_.data(), len, atEnd_, utf8_);
      text_.clear();
      surrogates_.feed(utf8_, text_);
      if (atEnd_) surrogates_.finish(text_);
      // The start of a sequence that the next read completes waits at the front.
      partial_ = len - taken;
      std::copy(raw_.begin() + static_cast<std::ptrdiff_t>(taken), raw_.begin() + static_cast<std::ptrdiff_t>(len),
                raw_.begin());
      setg(text_.data(), text_.data(), text_.data() + text_.size());
    }
    return traits_type::to_int_type(*gptr());
  }

 private:
  const int fd_;
  const std::atomic<bool>& closed_;
  std::array<unsigned char, kReadSize> raw_{};
  std::size_t partial_ = 0;
  std::string utf8_;
  SurrogateFilter surrogates_;
  std::string text_;
  bool atEnd_ = false;
  std::optional<std::system_error> error_;
};

// Builds one top-level object from the parser's events: every number a double, of
// a key written twice the later value, null as the empty object; any other
// top-level value and nesting beyond kMaxDepth fail.
class ObjectBuilder {
 public:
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

  bool notAnObject(const char* what) { return fail(std::string("cannot decode ") + what + " into an object"); }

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
    if (!path_.empty()) {
      place(json(std::forward<V>(v)));
      return true;
    }
    if constexpr (std::is_same_v<std::remove_cvref_t<V>, std::nullptr_t>) {
      root_ = json::object();
      return true;
    } else if constexpr (std::is_same_v<std::remove_cvref_t<V>, bool>) {
      return notAnObject("a boolean");
    } else if constexpr (std::is_same_v<std::remove_cvref_t<V>, double>) {
      return notAnObject("a number");
    } else {
      return notAnObject("a string");
    }
  }

  bool open(json&& container) {
    if (path_.empty()) {
      if (!container.is_object()) return notAnObject("an array");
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

  json root_;
  std::vector<json*> path_;  // the open containers, outermost first
  json* member_ = nullptr;   // where the value of the last key goes
  std::string error_;
};

struct CleanEnd {};
struct DecodeError {
  std::string text;
};
using Decoded = std::variant<json, CleanEnd, DecodeError>;

// Successive values of one connection. The parser stops right after the closing
// byte of a value and reads nothing beyond it; whatever was read beyond waits in
// the buffer for the next call.
class JsonStream {
 public:
  JsonStream(int fd, const std::atomic<bool>& closed) : buf_(fd, closed), in_(&buf_) {}

  Decoded next() {
    for (;;) {
      const auto ch = buf_.sgetc();
      if (ch == std::char_traits<char>::eof()) return ended();
      if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') break;
      buf_.sbumpc();
    }
    ObjectBuilder builder;
    if (json::sax_parse(in_, &builder, json::input_format_t::json, /*strict=*/false)) return builder.take();
    if (buf_.error()) return DecodeError{buf_.error()->what()};
    return DecodeError{builder.error()};
  }

 private:
  Decoded ended() const {
    if (buf_.error()) return DecodeError{buf_.error()->what()};
    return CleanEnd{};
  }

  SocketBuf buf_;
  std::istream in_;
};

}  // namespace

std::shared_ptr<Client> newClient(UdsServer::Impl* s, detail::Fd conn) {
  log.Debug("newClient()");
  return std::make_shared<Client>(s, std::move(conn));
}

void Client::close() {
  closed = true;
  ::shutdown(c.get(), SHUT_RDWR);
}

void Client::handleConnection() {
  log.Info("handleConnection()");
  s->connectionHandler(true);
  JsonStream stream(c.get(), closed);
  for (;;) {
    Decoded next = stream.next();
    if (std::holds_alternative<CleanEnd>(next)) {
      log.Info("handleConnection() closed by client");
      break;
    }
    if (auto* err = std::get_if<DecodeError>(&next)) {
      log.Error("handleConnection() decode error:", err->text);
      break;
    }
    s->parser(std::move(std::get<json>(next)));
  }
  s->connectionHandler(false);
  log.Info("handleConnection(): leaving", addr());
  s->removeClient(shared_from_this());
}

}  // namespace uds
