// Reading one top-level field of a JSON object line without decoding it.
//
// Log filters look at one or two keys of every line they see; a full decode
// per line would cost far more than the match. This reader walks the object's
// top-level members once, skipping nested values without building them, and
// stops at the first key with the wanted name. It checks the text only as far
// as it reads it: a line broken after the wanted member still gives the value.
//
// Thread-safety: a pure function; scratch belongs to the caller.
#pragma once

#include <string>
#include <string_view>

namespace pivra::x {

struct JSONField {
  enum Kind {
    kString,     // value holds the unescaped string
    kNotString,  // the key is there with a number, literal, array or object
    kMissing,    // no top-level key of that name
    kInvalid,    // the text is not a JSON object (as far as it was read)
  };
  Kind kind = kMissing;
  // For kString: a view into the line when the string has no escapes,
  // otherwise into the caller's scratch string. Empty for the other kinds.
  std::string_view value;
};

// The first top-level member named `key` of the JSON object in `line`
// (surrounding whitespace and a trailing newline allowed). Escapes in keys
// and values are decoded (\uXXXX with surrogate pairs; a lone surrogate
// becomes U+FFFD); an invalid escape makes the line kInvalid. Linear in the
// line's length; allocates only when the value has escapes.
JSONField FindJSONStringField(std::string_view line, std::string_view key, std::string& scratch);

}  // namespace pivra::x
