// Reading the JSON structure of a configuration text just enough to edit it
// as text and keep it valid: where string literals stand, where a value ends,
// and how a raw value is written back between quotes. Every scan here is a
// single forward pass without recursion, so nesting depth costs nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvane {

namespace json_text {

inline constexpr std::size_t npos = std::string_view::npos;

// JSON's insignificant whitespace: space, tab, line feed, carriage return.
bool IsBlank(char c);
std::size_t SkipBlanks(std::string_view text, std::size_t pos);
// The same, and the "//" and "/* */" comments that the Xray core accepts
// between them; an unclosed "/*" runs to the end of the text.
std::size_t SkipBlanksAndComments(std::string_view text, std::size_t pos);

// Whether the first byte past the blanks opens an object or an array: a
// quick refusal of a text that cannot be JSON at all, not a check of it.
bool StartsLikeJson(std::string_view text);

// Whether `pos` stands outside every string literal, reading the text from
// its start: a '"' opens or closes a literal unless a backslash inside the
// literal escapes it.
bool IsOutsideStrings(std::string_view text, std::size_t pos);

// First `byte` (not '"') in [from, to) that stands outside string literals.
std::size_t FindOutsideStrings(std::string_view text, char byte, std::size_t from,
                               std::size_t to = npos);

// One past the closing quote of the literal whose opening quote is at `quote`.
std::size_t StringEnd(std::string_view text, std::size_t quote);

// One past the bracket that closes the array or object opening at `open`,
// brackets inside string literals and comments not counted.
std::size_t ContainerEnd(std::string_view text, std::size_t open);

// One past the value (string, array, object or bare scalar) that begins at
// `pos`; npos when none can be delimited there.
std::size_t ValueEnd(std::string_view text, std::size_t pos);

// Inserts `entry`, which ends in a separating ',', as the first entry of the
// array or object whose bracket is at `open`. Into an empty one it goes
// without its last ',', which would otherwise stand before the closing bracket.
void InsertFirstEntry(std::string& text, std::size_t open, std::string_view entry);

// `raw` as it stood between two quotes (escapes not decoded, possibly cut
// short), made safe to put between quotes again: valid escape sequences are
// kept, a backslash that starts none is doubled, '"' and control bytes are
// escaped. Valid string content comes back unchanged.
std::string EscapeStringContent(std::string_view raw);

}  // namespace json_text

}  // namespace norvane
