/*
 * Walks the lowercased copies of both names in step, comparing digit runs as numbers and other
 * positions byte by byte.
 */
#include <OrvaneCore/text/FinderOrder.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <string>

namespace OrvaneCore {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool finderLess(std::string_view a, std::string_view b) {
  std::string x = TextUnits::lowercased(a), y = TextUnits::lowercased(b);
  std::size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    if (isDigit(x[i]) && isDigit(y[j])) {
      std::size_t ei = i, ej = j;
      while (ei < x.size() && isDigit(x[ei])) ++ei;
      while (ej < y.size() && isDigit(y[ej])) ++ej;
      // Skips leading zeros but keeps the last digit, so "000" compares as "0".
      std::size_t zi = i, zj = j;
      while (zi + 1 < ei && x[zi] == '0') ++zi;
      while (zj + 1 < ej && y[zj] == '0') ++zj;
      std::string_view nx(x.data() + zi, ei - zi), ny(y.data() + zj, ej - zj);
      // With zeros gone, more digits means a larger number; no run is converted, so none can
      // overflow.
      if (nx.size() != ny.size()) return nx.size() < ny.size();
      if (nx != ny) return nx < ny;
      i = ei;
      j = ej;
      continue;
    }
    if (x[i] != y[j]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[j]);
    ++i;
    ++j;
  }
  if (x.size() - i != y.size() - j) return x.size() - i < y.size() - j;
  // Reached by "File" and "file", or "a07" and "a7".
  return a < b;
}

}  // namespace OrvaneCore
