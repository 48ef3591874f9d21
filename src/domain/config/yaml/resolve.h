// YAML 1.1 scalar resolution: which value the text of a scalar stands for.
//
// A plain scalar written without a tag is resolved by its text alone:
//   null    "", "~", "null", "Null", "NULL"
//   boolean y Y yes Yes YES true True TRUE on On ON (true),
//           n N no No NO false False FALSE off Off OFF (false)
//   integer [-+] then 0b + binary digits, 0 + octal digits (0660 is 432),
//           0x + hex digits, decimal without a leading zero, or base 60
//           (1:30 is 90); "_" may stand between digits
//   float   [-+] digits "." digits [e|E sign digits] (the exponent needs a
//           dot and a sign: 1e3 is text), "." digits [exponent],
//           base 60 with a fraction (1:30.5), [-+].inf, .nan in three cases
// Anything else is text, timestamps included. An integer above the signed
// 64-bit range but within the unsigned one is a large integer (Uint); one
// beyond that is a float (infinite past the float range).
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "domain/config/yaml/value.h"

namespace pivra::config {

// The null, boolean, integer or float a plain untagged scalar stands for;
// nullopt when it is text.
std::optional<YAMLValue> ResolvePlainScalar(std::string_view text);

// The readings under an explicit tag (!!null, !!bool, !!int, !!float); each
// gives nullopt (false for null) when the text is not of that kind.
bool IsYAMLNull(std::string_view text);
std::optional<bool> ParseYAMLBool(std::string_view text);
// An Int, a Uint or, past 64 bits, a Float.
std::optional<YAMLValue> ParseYAMLInt(std::string_view text);
// `tagged` also admits what only an explicit !!float makes a number: digits
// without a dot (0660 is 660.0), an exponent without a sign (1e3), a base-60
// integer, and a sign before a leading dot.
std::optional<double> ParseYAMLFloat(std::string_view text, bool tagged = false);

}  // namespace pivra::config
