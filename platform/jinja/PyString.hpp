// Python's str operations on UTF-8 text, as templates call them. Case
// mapping is Unicode's simple one-to-one mapping; indexing counts code points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jinja::py {

bool isSpace(unsigned char c);
// Byte offsets where each code point starts, plus the total size at the end.
std::vector<std::size_t> codePointOffsets(const std::string& s);
std::size_t codePointCount(const std::string& s);

std::string strip(const std::string& s, const std::string* chars, bool left, bool right);
std::vector<std::string> split(const std::string& s, const std::string* sep, std::int64_t maxSplit);
std::vector<std::string> rsplit(const std::string& s, const std::string* sep, std::int64_t maxSplit);
std::vector<std::string> splitLines(const std::string& s);
std::string upper(const std::string& s);
std::string lower(const std::string& s);
std::string title(const std::string& s);       // str.title()
std::string capitalize(const std::string& s);  // str.capitalize()
std::string replace(const std::string& s, const std::string& from, const std::string& to, std::int64_t count);
std::int64_t find(const std::string& s, const std::string& sub, bool reverse);  // in code points, -1 when absent
std::int64_t count(const std::string& s, const std::string& sub);
bool hasCased(const std::string& s, bool wantUpper);
std::int64_t wordCount(const std::string& s);

}  // namespace jinja::py
