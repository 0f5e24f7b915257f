// Driver of codec::ValueStream: the same bytes read from a source that hands over all
// it can and from one that hands them over in pieces must give the same values and
// the same end, clean or an error. The first two bytes of the input choose the pieces;
// the rest is the stream.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/codec/codec.h"
#include "fuzz_support.h"

namespace {

// Largest piece sizes to pick from: single bytes cut every UTF-8 sequence and escape,
// the large ones cross the reader's own read size.
constexpr std::array<std::size_t, 8> kLargestPiece = {1, 2, 3, 5, 8, 64, 1000, 10000};

// The source's bytes handed over up to len at a time, or in pieces of 1..largest bytes
// (never more than asked for) drawn from a generator seeded by the input.
class Source {
 public:
  Source(std::string_view bytes, std::size_t largest, std::uint32_t seed)
      : rest_(bytes), largest_(largest), state_(seed) {}

  codec::ValueStream::ReadResult operator()(char* buf, std::size_t len, std::optional<std::chrono::milliseconds>) {
    std::size_t n = std::min(len, rest_.size());
    if (largest_ != 0) n = std::min(n, 1 + nextRandom() % largest_);
    std::memcpy(buf, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::uint32_t nextRandom() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

  std::string_view rest_;
  std::size_t largest_;
  std::uint32_t state_;
};

// Every value up to the end, clean or an error. Each value takes at least one byte, so
// more values than bytes is a reader that no longer moves on.
std::vector<codec::Decoded> readAll(Source source, std::size_t streamSize) {
  codec::Budget budget(codec::Budget::kSocketLimits);
  codec::ValueStream stream(std::move(source), budget);
  std::vector<codec::Decoded> out;
  for (;;) {
    out.push_back(stream.next());
    if (!std::holds_alternative<nlohmann::json>(out.back())) return out;
    fuzz::check(out.size() <= streamSize, "the stream gave more values than its bytes hold");
  }
}

bool same(const codec::Decoded& a, const codec::Decoded& b) {
  if (a.index() != b.index()) return false;
  if (const auto* value = std::get_if<nlohmann::json>(&a)) return fuzz::sameValue(*value, std::get<nlohmann::json>(b));
  if (const auto* error = std::get_if<codec::DecodeError>(&a)) return error->text == std::get<codec::DecodeError>(b).text;
  return true;
}

// Short enough for any value: the input that gave it is kept anyway.
std::string describe(const codec::Decoded& d) {
  if (const auto* value = std::get_if<nlohmann::json>(&d)) return "an object of " + std::to_string(value->size()) + " members";
  if (const auto* error = std::get_if<codec::DecodeError>(&d)) return "error " + error->text;
  return "clean end";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = data[0] | static_cast<std::uint32_t>(data[1]) << 8;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto whole = readAll(Source(bytes, 0, seed), bytes.size());
  const auto pieces = readAll(Source(bytes, kLargestPiece[seed % kLargestPiece.size()], seed), bytes.size());
  const std::size_t common = std::min(whole.size(), pieces.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (same(whole[i], pieces[i])) continue;
    fuzz::check(false, "the stream read in pieces gave another result:", describe(whole[i]) + " / " + describe(pieces[i]));
  }
  fuzz::check(whole.size() == pieces.size(), "the stream read in pieces gave another number of results");
  return 0;
}
