// Early return of a failed `std::expected`, for plain forwards of an error to the caller.
//
//   VORN_TRY(auto node, tree.lookup(id));          // binds the value, or returns the error
//   VORN_TRY(store.write(batch));                  // a result whose value is not needed
//   VORN_CO_TRY(auto bytes, co_await read(id));    // the same in a coroutine (co_return)
//   VORN_CO_TRY(co_await flush());
//
// The result is always held in a named local first. That is not only tidiness: g++ 12 frees a
// coroutine's temporaries twice when a `co_await` sits inside a conditional or an initialiser,
// so the awaited value must be its own statement before it is tested.
//
// The error is forwarded as it is (`std::unexpected(error)`), so the caller's error type must be
// the same or implicitly made from it. Where an error is translated, write the conversion out.
// The declaration is one macro argument: spell types with commas through `auto`.
#pragma once

#include <expected>
#include <utility>

#define VORN_TRY_CAT_(a, b) a##b
#define VORN_TRY_CAT(a, b) VORN_TRY_CAT_(a, b)
#define VORN_TRY_PICK_(_1, _2, name, ...) name

#define VORN_TRY_BIND_(ret, tmp, decl, ...)                     \
  auto tmp = (__VA_ARGS__);                                     \
  if (!tmp.has_value()) [[unlikely]]                            \
    ret ::std::unexpected(::std::move(tmp).error());            \
  decl = ::std::move(tmp).value()

#define VORN_TRY_DROP_(ret, tmp, ...)                           \
  do {                                                          \
    auto tmp = (__VA_ARGS__);                                   \
    if (!tmp.has_value()) [[unlikely]]                          \
      ret ::std::unexpected(::std::move(tmp).error());          \
  } while (false)

#define VORN_TRY_2_(decl, expr) VORN_TRY_BIND_(return, VORN_TRY_CAT(vorn_try_, __COUNTER__), decl, expr)
#define VORN_TRY_1_(expr) VORN_TRY_DROP_(return, vorn_try_result, expr)
#define VORN_CO_TRY_2_(decl, expr) VORN_TRY_BIND_(co_return, VORN_TRY_CAT(vorn_try_, __COUNTER__), decl, expr)
#define VORN_CO_TRY_1_(expr) VORN_TRY_DROP_(co_return, vorn_try_result, expr)

#define VORN_TRY(...) VORN_TRY_PICK_(__VA_ARGS__, VORN_TRY_2_, VORN_TRY_1_, unused)(__VA_ARGS__)
#define VORN_CO_TRY(...) VORN_TRY_PICK_(__VA_ARGS__, VORN_CO_TRY_2_, VORN_CO_TRY_1_, unused)(__VA_ARGS__)
