// parseNumber: the one parser for every whole number the system reads from text it did
// not write itself: byte counts, sizes, modes and times from clients, configuration
// values, header fields, numbers in tool output and in files of the spool, and the
// arguments of the companion programs.
//
// The contract is deliberately narrow, because several of the numbers are byte counts
// that size a copy:
//   - only the digits of the base ('0' to '9' in decimal, '0' to '7' in octal); leading
//     zeros are fine ("007" is 7);
//   - nothing else anywhere: no blank or tab before, after or inside, no '+', no base
//     prefix ("0x"), no exponent, no digits of other scripts;
//   - a '-' only as the very first character and only when the field allows negatives
//     (Minus::kAllowed); "-0" is then 0. For an unsigned type a '-' is always refused;
//   - at least one digit, and the whole text must be used;
//   - the value must fit the target type: no wrapping, no clamping.
// Anything else gives no value. Callers that must fail turn that into their own error
// text, so each field keeps its message.
//
// Header only and built on the standard library alone, so that the stand-alone
// companions (the privileged helpers, the virtual drive) use the same parser without
// linking the server's libraries.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace diduvuvir {

// Whether a field accepts a leading '-'.
enum class Minus { kRefused, kAllowed };

// The integer types parseNumber fills: any standard integer type but bool and the
// character types (whose "numbers" would be characters).
template <typename T>
concept WholeNumber =
    std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool> &&
    !std::same_as<std::remove_cv_t<T>, char> && !std::same_as<std::remove_cv_t<T>, wchar_t> &&
    !std::same_as<std::remove_cv_t<T>, char8_t> && !std::same_as<std::remove_cv_t<T>, char16_t> &&
    !std::same_as<std::remove_cv_t<T>, char32_t>;

// The whole of `text` read as a number of type T in `base` (10 or 8), by the rules
// above; std::nullopt for anything else.
template <WholeNumber T>
std::optional<T> parseNumber(std::string_view text, Minus minus = Minus::kRefused, int base = 10) {
  if (text.empty()) return std::nullopt;
  // std::from_chars itself takes a '-' for signed types (and nothing else before the
  // digits: no blank, no '+'), so only the field's own rule needs checking here.
  if (text.front() == '-' && (minus == Minus::kRefused || std::is_unsigned_v<T>)) {
    return std::nullopt;
  }
  T value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace diduvuvir
