// UTF-8 and Unicode helpers shared by the tokenizer components: code point
// iteration, character classes, normalisation forms and the byte-level alphabet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers::unicode {

// Decodes one code point at `pos`; sets `len` to the bytes consumed. Invalid
// sequences give U+FFFD with len 1.
char32_t decode(std::string_view s, std::size_t pos, std::size_t& len);
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);
std::size_t charLength(std::string_view s, std::size_t pos);
std::vector<char32_t> codePoints(std::string_view s);

bool isWhitespace(char32_t cp);
bool isPunctuation(char32_t cp);  // Unicode P* categories plus ASCII symbols
bool isDigit(char32_t cp);        // Nd
bool isWordChar(char32_t cp);     // letters, marks, numbers and '_'
bool isControl(char32_t cp);
bool isChineseChar(char32_t cp);
bool isMark(char32_t cp);  // Mn

enum class Form { NFC, NFD, NFKC, NFKD };
std::string normalize(std::string_view s, Form form);
std::string lowercase(std::string_view s);

// The byte-level alphabet: each byte maps to one printable code point.
const std::vector<char32_t>& byteToChar();
// Inverse mapping; -1 for code points outside the alphabet.
int charToByte(char32_t cp);

}  // namespace tokenizers::unicode
