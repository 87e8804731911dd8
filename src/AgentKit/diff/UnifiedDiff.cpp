/*
 * Compares two texts line by line and writes the difference in unified form. The constructor
 * splits both texts into views, gets an edit script from lineEdits and lets groupHunks copy the
 * lines into hunks, so a finished diff holds no views of its inputs. lineEdits maps lines to
 * integers, sets the common start and end aside and leaves the middle to greedy, which records its
 * frontiers on the way forward and reads the script back from them. The output and counting
 * methods work from the stored fields alone.
 */
#include <AgentKit/diff/UnifiedDiff.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>

namespace AgentKit {

namespace {

using Op = UnifiedDiff::Op;
using Lines = std::vector<std::string_view>;

// The greedy search keeps, for every step d, the 2d + 3 frontier values it
// needs to trace the script back; past these budgets (trace cells, and cells
// plus line comparisons) the middle part becomes all deletions followed by
// all insertions. 8 Mi cells are 32 MiB and allow about 2,800 differing lines.
constexpr std::int64_t maxTraceCells = 8 * 1024 * 1024;
constexpr std::int64_t maxSearchWork = 100'000'000;

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lines as small integers, equal exactly when the lines are canonically
// equivalent, so the search compares integers.
struct LineIds {
  // Ids are given in order of first sight, so "x", "y", "x" become 0, 1, 0. Old and new lines must
  // go through the same object, or equal numbers would not mean equal lines. The keys are views,
  // so the texts behind the lines must outlive it.
  std::unordered_map<std::string_view, std::int32_t> ids;
  // Owns the composed forms that keys in ids point to. A deque keeps its elements in place as it
  // grows; a vector would move its strings and leave the keys dangling.
  std::deque<std::string> composed;

  std::vector<std::int32_t> of(const Lines& lines) {
    std::vector<std::int32_t> out;
    out.reserve(lines.size());
    for (auto line : lines) {
      std::string_view key = line;
      // ASCII text is already in composed form, so the cost of normalising is spent on the other
      // lines.
      if (!isASCII(line)) {
        std::string nfc = OrvaneCore::TextUnits::composed(line);
        if (nfc != line) key = composed.emplace_back(std::move(nfc));
      }
      auto [it, added] = ids.try_emplace(key, static_cast<std::int32_t>(ids.size()));
      out.push_back(it->second);
    }
    return out;
  }
};

void fallback(std::vector<Op>& out, std::size_t n, std::size_t m) {
  out.insert(out.end(), n, Op::remove);
  out.insert(out.end(), m, Op::insert);
}

// Appends the script of a[0, n) against b[0, m).
void greedy(const std::int32_t* a, std::int64_t n, const std::int32_t* b, std::int64_t m, std::vector<Op>& out) {
  if (n == 0 && m == 0) return;
  if (n == 0 || m == 0) return fallback(out, static_cast<std::size_t>(n), static_cast<std::size_t>(m));
  const std::int64_t max = n + m;
  // Holds the furthest x reached per diagonal k = x - y. A step also reads the neighbours of its
  // outermost diagonals, so k runs from -(max + 1) to max + 1; hence 2 * max + 3 slots and the
  // shift by max + 1 below.
  std::vector<std::int64_t> v(static_cast<std::size_t>(2 * max + 3), 0);
  auto at = [&](std::int64_t k) -> std::int64_t& { return v[static_cast<std::size_t>(max + 1 + k)]; };
  // trace holds, for step d, the frontier before it on diagonals -(d+1)..d+1.
  std::vector<std::int32_t> trace;
  // Where step d begins in trace. The steps before it took 3 + 5 + ... + (2d + 1) cells, so step 3
  // begins at 15 = 3 * 3 + 2 * 3.
  auto traceOffset = [](std::int64_t d) { return d * d + 2 * d; };
  std::int64_t work = 0, last = -1;
  for (std::int64_t d = 0; d <= max && last < 0; ++d) {
    std::int64_t cells = 2 * d + 3;
    work += cells;
    // Tested before the step's cells are stored, which keeps the trace within its limit. This
    // function has added nothing to out yet, so the fallback can't double a step.
    if (traceOffset(d) + cells > maxTraceCells || work > maxSearchWork)
      return fallback(out, static_cast<std::size_t>(n), static_cast<std::size_t>(m));
    // Saved before the loop below overwrites the diagonals: the way back must see the values that
    // step d chose from.
    for (std::int64_t k = -d - 1; k <= d + 1; ++k) trace.push_back(static_cast<std::int32_t>(at(k)));
    for (std::int64_t k = -d; k <= d; k += 2) {
      // Comes from diagonal k + 1 by an insertion or from k - 1 by a removal, whichever gets
      // further in the old lines. On a tie the removal wins, since it adds one to x. An outermost
      // diagonal has one usable neighbour, and step 0 reads the zero stored at k = 1.
      std::int64_t x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      std::int64_t y = x - k;
      std::int64_t start = x;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      work += x - start + 1;
      at(k) = x;
      if (x >= n && y >= m) {
        last = d;
        break;
      }
    }
  }
  std::vector<Op> reversed;
  std::int64_t x = n, y = m;
  // Walks from (n, m) to the start and repeats the choice made at each step from the saved
  // frontier, so this condition must stay the same as the one above. Replacing one line by another
  // takes two steps: step 2 yields the insertion, step 1 the removal, and the final reversal puts
  // the removal first.
  for (std::int64_t d = last; d >= 0; --d) {
    const std::int32_t* frontier = trace.data() + traceOffset(d) + d + 1;  // index by diagonal
    std::int64_t k = x - y;
    std::int64_t previous = (k == -d || (k != d && frontier[k - 1] < frontier[k + 1])) ? k + 1 : k - 1;
    std::int64_t px = frontier[previous], py = px - previous;
    while (x > px && y > py) {
      reversed.push_back(Op::equal);
      --x, --y;
    }
    // Step 0 consists of matching lines alone, so it adds no edit.
    if (d > 0) {
      if (x == px) {
        reversed.push_back(Op::insert);
        --y;
      } else {
        reversed.push_back(Op::remove);
        --x;
      }
    }
  }
  out.insert(out.end(), reversed.rbegin(), reversed.rend());
}

std::vector<Op> editsOfIds(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
  // The suffix scan stops at what the prefix left over, so a line isn't counted twice. For [1, 1]
  // against [1] the prefix takes one line, the suffix none, and the second old line becomes a
  // removal.
  std::size_t n = a.size(), m = b.size(), p = 0, s = 0;
  while (p < n && p < m && a[p] == b[p]) ++p;
  while (s < n - p && s < m - p && a[n - 1 - s] == b[m - 1 - s]) ++s;
  std::vector<Op> out(p, Op::equal);
  greedy(a.data() + p, static_cast<std::int64_t>(n - p - s), b.data() + p, static_cast<std::int64_t>(m - p - s), out);
  out.insert(out.end(), s, Op::equal);
  return out;
}

}  // namespace

std::string UnifiedDiff::Hunk::header() const {
  return "@@ -" + std::to_string(oldStart) + "," + std::to_string(oldCount) + " +" + std::to_string(newStart) + "," +
         std::to_string(newCount) + " @@";
}

UnifiedDiff::UnifiedDiff(std::string path, std::optional<std::string_view> oldText,
                         std::optional<std::string_view> newText, int context)
    : path(std::move(path)), isNewFile(!oldText), isDeletion(!newText) {
  // An absent text is compared as one without lines; the two flags keep apart absent and empty.
  auto a = lines(oldText.value_or(std::string_view{}));
  auto b = lines(newText.value_or(std::string_view{}));
  hunks = groupHunks(lineEdits(a, b), a, b, context);
}

std::vector<std::string_view> UnifiedDiff::lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<UnifiedDiff::Op> UnifiedDiff::lineEdits(const Lines& a, const Lines& b) {
  LineIds ids;
  auto x = ids.of(a);
  auto y = ids.of(b);
  return editsOfIds(x, y);
}

std::vector<UnifiedDiff::Op> UnifiedDiff::shortestEdits(const Lines& a, const Lines& b) {
  LineIds ids;
  auto x = ids.of(a);
  auto y = ids.of(b);
  std::vector<Op> out;
  greedy(x.data(), static_cast<std::int64_t>(x.size()), y.data(), static_cast<std::int64_t>(y.size()), out);
  return out;
}

std::vector<UnifiedDiff::Hunk> UnifiedDiff::groupHunks(const std::vector<Op>& script, const Lines& oldLines,
                                                       const Lines& newLines, int context) {
  struct Entry {
    Op op;
    std::size_t ai, bi;
  };
  std::vector<Entry> entries;
  entries.reserve(script.size());
  std::vector<std::size_t> changes;
  std::size_t ai = 0, bi = 0;
  for (Op op : script) {
    // ai and bi count the lines used up before the entry. An insertion uses up no old line, so its
    // ai may be one past the end and must not index oldLines; the same goes for the bi of a
    // removal and newLines.
    if (op != Op::equal) changes.push_back(entries.size());
    entries.push_back({op, ai, bi});
    if (op != Op::insert) ++ai;
    if (op != Op::remove) ++bi;
  }
  std::vector<Hunk> out;
  const std::size_t c = static_cast<std::size_t>(std::max(context, 0));
  for (std::size_t i = 0; i < changes.size();) {
    // Changes join a hunk while their contexts share an entry. With c = 3, changes at entries 10
    // and 16 go together, while 10 and 17 give one hunk ending at 13 and another starting at 14,
    // so no entry lands in two hunks.
    std::size_t j = i;
    while (j + 1 < changes.size() && changes[j + 1] - changes[j] <= 2 * c) ++j;
    std::size_t from = changes[i] >= c ? changes[i] - c : 0;
    std::size_t to = std::min(changes[j] + c, entries.size() - 1);
    Hunk hunk;
    for (std::size_t e = from; e <= to; ++e) {
      const Entry& entry = entries[e];
      switch (entry.op) {
        case Op::equal:
          // Lines that count as equal may still differ in their bytes, since the ids compare
          // canonical forms; the old spelling is shown.
          hunk.lines.push_back({Line::Kind::context, std::string(oldLines[entry.ai])});
          ++hunk.oldCount, ++hunk.newCount;
          break;
        case Op::remove:
          hunk.lines.push_back({Line::Kind::removed, std::string(oldLines[entry.ai])});
          ++hunk.oldCount;
          break;
        case Op::insert:
          hunk.lines.push_back({Line::Kind::added, std::string(newLines[entry.bi])});
          ++hunk.newCount;
          break;
      }
    }
    // ai is the number of old lines before the hunk, so one more is its first line. A side without
    // lines keeps the plain count: a new file of two lines gives "@@ -0,0 +1,2 @@".
    hunk.oldStart = static_cast<int>(entries[from].ai) + (hunk.oldCount ? 1 : 0);
    hunk.newStart = static_cast<int>(entries[from].bi) + (hunk.newCount ? 1 : 0);
    out.push_back(std::move(hunk));
    i = j + 1;
  }
  return out;
}

// The two file headers are written even without hunks, so use isEmpty, not an empty string, to
// tell that nothing differs.
std::string UnifiedDiff::text() const {
  std::string out = isNewFile ? "--- /dev/null\n" : "--- a/" + path + "\n";
  out += isDeletion ? "+++ /dev/null\n" : "+++ b/" + path + "\n";
  for (const auto& hunk : hunks) {
    out += hunk.header() + "\n";
    for (const auto& line : hunk.lines) {
      out += line.kind == Line::Kind::context ? ' ' : line.kind == Line::Kind::removed ? '-' : '+';
      out += line.text;
      out += '\n';
    }
  }
  return out;
}

std::size_t UnifiedDiff::addedCount() const {
  std::size_t n = 0;
  for (const auto& h : hunks)
    n += std::count_if(h.lines.begin(), h.lines.end(), [](const Line& l) { return l.kind == Line::Kind::added; });
  return n;
}

std::string UnifiedDiff::countsText() const {
  // The minus is U+2212, not the hyphen that text() puts before removed lines.
  return "+" + std::to_string(addedCount()) + " \u2212" + std::to_string(removedCount());
}

std::size_t UnifiedDiff::removedCount() const {
  std::size_t n = 0;
  for (const auto& h : hunks)
    n += std::count_if(h.lines.begin(), h.lines.end(), [](const Line& l) { return l.kind == Line::Kind::removed; });
  return n;
}

}  // namespace AgentKit
