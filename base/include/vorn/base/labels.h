// Names for the alternatives of a variant, kept on the alternatives themselves. Each alternative
// declares `static constexpr std::string_view label = "...";`; the label of a value comes from
// std::visit, and the table in variant order (for codecs that pick an alternative by its index)
// is built from the same members. A table written out beside the variant would mislabel every
// value silently once the variant is reordered; these cannot disagree with it.
#pragma once

#include <array>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vorn::base {

template <class V>
struct VariantLabels;
template <class... Ts>
struct VariantLabels<std::variant<Ts...>> {
  static constexpr std::array<std::string_view, sizeof...(Ts)> value = {Ts::label...};
};

// The labels of `V`'s alternatives, in the variant's order.
template <class V>
inline constexpr auto variant_labels = VariantLabels<V>::value;

// The label of the alternative `v` holds.
template <class... Ts>
constexpr std::string_view label_of(const std::variant<Ts...>& v) {
  return std::visit([](const auto& a) { return std::remove_cvref_t<decltype(a)>::label; }, v);
}

}  // namespace vorn::base
