// A visitor made of several lambdas, for std::visit over the error and record variants.
#pragma once

namespace vorn {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace vorn
