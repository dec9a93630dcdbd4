// Bytes written as text for mtmq's output: JSON strings, a reader's error
// text on one line, and hex digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` as a JSON string, quotes included. Names in a journal are bytes,
// not necessarily UTF-8: a byte that is not part of a well-formed sequence
// is written as \u00XX, so that the output always parses.
std::string JsonString(std::string_view text);

// Text on one line: trimmed, with the control characters it holds (such as
// the newline of a journal line a reader quotes) written as escapes.
std::string OneLine(std::string_view text);

// Each byte as two lower-case hex digits, without separators.
std::string Hex(const unsigned char* bytes, std::size_t size);
