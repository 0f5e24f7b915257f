#pragma once
// A record declares its fields once, in order, with their JSON keys:
//
//   struct RoonServer {
//     std::string DisplayName;
//     static constexpr auto fields() {
//       return std::tuple{logger::Field{"display_name", &RoonServer::DisplayName}};
//     }
//   };
//
// The log's text form, the typed JSON decoding and the JSON writer all read this list.
#include <string_view>
#include <tuple>

namespace logger {

template <class Class, class Member>
struct Field {
  std::string_view key;
  Member Class::*member;
};

// Spelled out: not every compiler deduces an aggregate's arguments by itself.
template <class Class, class Member>
Field(std::string_view, Member Class::*) -> Field<Class, Member>;

template <class T>
concept Record = requires { T::fields(); };

// Calls fn(field) for every field of the record, in declaration order.
template <Record T, class Fn>
constexpr void forEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, T::fields());
}

}  // namespace logger
