#pragma once
// What both reader drivers share: a stop that libFuzzer records as a crash, and the
// comparison of two values as the reader means them.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fuzz {

// A broken expectation: says which (and detail, such as the reader's error text), then
// aborts so that libFuzzer keeps the input.
inline void check(bool holds, const char* what, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Whether read, a value the reader built, equals want as the reader means it: every
// number of read a double equal to want's number, strings byte for byte, objects key by
// key. Walks without recursion, as the values can be as deep as the reader allows.
inline bool sameValue(const nlohmann::json& read, const nlohmann::json& want) {
  std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>> todo{{&read, &want}};
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is_number()) {
      if (!x->is_number_float() || !y->is_number() || x->get<double>() != y->get<double>()) return false;
      continue;
    }
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_object()) {
      for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
        if (i.key() != j.key()) return false;
        todo.emplace_back(&*i, &*j);
      }
    } else if (x->is_array()) {
      for (std::size_t k = 0; k < x->size(); ++k) todo.emplace_back(&(*x)[k], &(*y)[k]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

}  // namespace fuzz
