/*
 * Reads an os-release file into State::osRelease as key/value pairs and answers lookups from that
 * map. GetOsRelease reads the file on first use and marks it loaded only when the read succeeds,
 * so a failed read is tried again on the next lookup. readOsReleaseFile cuts the file at line
 * feeds and hands each line to storeLine.
 */
#include <cstdio>
#include <map>
#include <vector>

#include "helpers/helpers.h"
#include "helpers/internal.h"

namespace helpers {
namespace {

// A line and its line feed must fit this buffer.
constexpr std::size_t kMaxLineBytes = 65536;

std::vector<std::string> splitAtEquals(const std::string& line) {
  std::vector<std::string> parts;
  if (line.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = line.find('=', start);
    parts.push_back(line.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

void storeLine(std::string line) {
  // Drops a carriage return, so a file with CRLF line endings stores the same values.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto parts = splitAtEquals(line);
  detail::log.Debug("readOsReleaseFile()", parts);
  // Only the text between the first and second '=' is kept, so KEY=a=b stores a. A line without
  // '=' is dropped, and a later duplicate key overwrites the earlier one.
  if (parts.size() >= 2) detail::state().osRelease[parts[0]] = parts[1];
}

}  // namespace

namespace detail {

bool readOsReleaseFile(const std::string& path) {
  log.Debug("readOsReleaseFile");
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    log.Error("cannot read " + path);
    return false;
  }
  state().osRelease.clear();
  std::string line;
  bool ok = true;
  for (int c; (c = std::fgetc(file)) != EOF;) {
    if (c == '\n') {
      storeLine(std::move(line));
      line.clear();
      continue;
    }
    if (line.size() + 1 >= kMaxLineBytes) {
      ok = false;
      break;
    }
    line += static_cast<char>(c);
  }
  if (ok && std::ferror(file)) ok = false;
  // A last line without a line feed is still stored.
  if (ok && !line.empty()) storeLine(std::move(line));
  std::fclose(file);
  if (!ok) {
    log.Error("something went wrong while reading " + path);
    return false;
  }
  return true;
}

}  // namespace detail

std::string GetOsRelease(const std::string& key, const std::string& path) {
  detail::log.Debug("getOsRelease");
  auto& st = detail::state();
  if (!st.osReleaseLoaded && detail::readOsReleaseFile(path)) st.osReleaseLoaded = true;
  auto it = st.osRelease.find(key);
  return it == st.osRelease.end() ? kKeyUnknown : it->second;
}

std::string GetOsRelease(const std::string& key) { return GetOsRelease(key, kOsReleasePath); }

}  // namespace helpers
