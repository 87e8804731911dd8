/*
 * Turns a JSON chart description into a checked ChartSpec and gives short texts for it. parse
 * validates from the outside in: size, JSON, unsupported keys, mark, data and encoding.
 * readChannel then finds each channel's field and type, and only after that are the rows
 * converted, because readX depends on the type. A problem that stops the parse is thrown as a
 * ChartSpec::Failure with a message naming the part or row at fault, so a returned chart has a
 * number and a usable x value in each row.
 */
#include <OrvaneCore/richtext/ChartSpec.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <memory>
#include <mutex>
#include <set>

namespace OrvaneCore {

namespace {

using Value = ChartSpec::Value;

std::string marksList() {
  std::string out;
  for (const auto& [mark, word] : RawValues<ChartSpec::Mark>::table)
    out += (out.empty() ? "" : ", ") + std::string(word);
  return out;
}

// Compares exactly, so the caller passes the word in lower case. Several words share one mark,
// such as "rect" for a bar; the others must be raw values of the enum.
std::optional<ChartSpec::Mark> markFromWord(const std::string& word) {
  using M = ChartSpec::Mark;
  if (word == "rect") return M::bar;
  if (word == "trail") return M::line;
  if (word == "circle" || word == "square") return M::point;
  if (word == "pie") return M::arc;
  return fromRawValue<M>(word);
}

std::string_view strippedOfBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<double> numberFromText(std::string_view raw) {
  const std::string text(strippedOfBlanks(raw));
  // Only the C locale's decimal form: no hexadecimal, "inf" or "nan".
  if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string::npos) return std::nullopt;
  // The process locale may use a decimal comma, so a fixed "C" locale is made once and kept for
  // the life of the program.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  const double d = ::strtod_l(text.c_str(), &end, cLocale);
  // The whole text must be consumed: "1-2" passes the character check but strtod stops after "1".
  // "1e999" overflows to infinity and is refused as well.
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// A JSON number (never a boolean), or text that is wholly a number; finite.
std::optional<double> readNumber(const JSON& value) {
  if (value.is_number()) {
    const double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  return numberFromText(value.get_ref<const std::string&>());
}

std::string plainText(const JSON& value) {
  if (value.is_string()) return value.get<std::string>();
  // Booleans become "1" and "0"; anything else that is not a string keeps its JSON form.
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  return value.dump();
}

// The fixed-form date patterns, tried after ISO 8601 date-times. ICU's
// formatters are not safe to share between threads while parsing, so the one
// shared set is used under a lock.
struct DatePatterns {
  std::mutex lock;
  std::vector<std::unique_ptr<icu::SimpleDateFormat>> formats;

  DatePatterns() {
    for (const char* pattern : {"yyyy-MM-dd", "yyyy-MM", "yyyy", "yyyy/MM/dd", "yyyy-MM-dd HH:mm"}) {
      UErrorCode status = U_ZERO_ERROR;
      auto format =
          std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern), icu::Locale("en_US_POSIX"), status);
      // A pattern that cannot be built is left out; the others still work.
      if (U_FAILURE(status)) continue;
      // A lenient parser would roll "2024-02-30" over into March; this way it is no date.
      format->setLenient(false);
      // The formatter takes ownership of the time zone. Texts without a zone are read as UTC,
      // which displayText also uses, so the day does not shift.
      format->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
      formats.push_back(std::move(format));
    }
  }

  std::optional<Value::Date> parse(std::string_view text) {
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::lock_guard guard(lock);
    for (const auto& format : formats) {
      icu::ParsePosition position(0);
      const UDate at = format->parse(unicode, position);
      // A pattern must match to the end of the text. "2024-05-01 10:30" fits "yyyy-MM-dd" but
      // leaves the time over, so the loop goes on to the last pattern.
      if (position.getErrorIndex() >= 0 || position.getIndex() != unicode.length()) continue;
      return Value::Date(
          std::chrono::duration_cast<Value::Date::duration>(std::chrono::duration<double, std::milli>(at)));
    }
    return std::nullopt;
  }
};

std::optional<Value::Date> dateFromText(std::string_view raw) {
  const auto text = strippedOfBlanks(raw);
  if (text.empty()) return std::nullopt;
  if (auto at = parseISO8601(text)) return *at;
  // Built on first use and shared by all callers, which is why parse takes the lock.
  static DatePatterns patterns;
  return patterns.parse(text);
}

// Converts one x value according to its channel type. Nothing is returned for a missing or null
// value or one that does not fit the type, and parse then rejects the chart.
std::optional<Value> readX(const JSON* value, ChartSpec::FieldType type) {
  using T = ChartSpec::FieldType;
  if (!value || value->is_null()) return std::nullopt;
  switch (type) {
    case T::nominal:
    case T::ordinal:
      // Going through displayText makes 3 and 3.0 the same category, "3".
      if (value->is_number()) return Value::text(Value::number(value->get<double>()).displayText());
      return Value::text(plainText(*value));
    case T::quantitative:
      if (auto n = readNumber(*value)) return Value::number(*n);
      return std::nullopt;
    case T::temporal:
      if (value->is_number()) {
        double seconds = value->get<double>();
        if (!std::isfinite(seconds)) return std::nullopt;
        // Larger numbers are taken as milliseconds: 1700000000 stays in seconds, while
        // 1700000000000 exceeds 1e11 and is divided down to the same moment. Negative numbers
        // always count as seconds.
        if (seconds > 1e11) seconds /= 1000;
        return Value::date(
            Value::Date(std::chrono::duration_cast<Value::Date::duration>(std::chrono::duration<double>(seconds))));
      }
      if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        if (auto at = dateFromText(text)) return Value::date(*at);
        // Text that is no date is kept as text, so a temporal column can hold both dates and
        // texts.
        return Value::text(text);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

ChartSpec::Channel readChannel(const JSON& encoding, const std::string& key, const JSON& rows) {
  auto it = encoding.find(key);
  const JSON* field = nullptr;
  if (it != encoding.end() && it->is_object())
    if (auto f = it->find("field"); f != it->end() && f->is_string() && !f->get_ref<const std::string&>().empty())
      field = &*f;
  // Past this point `it` is known to be an object in the encoding, so the lookups of "type" and
  // "title" below can use it.
  if (!field) throw ChartSpec::Failure("encoding." + key + " needs a 'field'.");
  ChartSpec::Channel channel;
  channel.field = field->get<std::string>();
  // One row with the field is enough here; gaps in single rows are dealt with when the rows are
  // converted.
  bool present = false;
  for (const auto& row : rows) present = present || row.contains(channel.field);
  if (!present) throw ChartSpec::Failure("No row has the field '" + channel.field + "' (encoding." + key + ").");
  if (auto type = it->find("type"); type != it->end() && type->is_string()) {
    auto parsed = fromRawValue<ChartSpec::FieldType>(TextUnits::lowercased(type->get_ref<const std::string&>()));
    if (!parsed)
      throw ChartSpec::Failure("encoding." + key + ".type must be nominal, ordinal, quantitative or temporal.");
    channel.type = *parsed;
  } else {
    // Without a type given as text, a column is quantitative only if each row holds a number or
    // numeric text; one gap or other value makes it nominal. Dates are not inferred, so they need
    // an explicit "temporal".
    bool numbers = true;
    for (const auto& row : rows) {
      auto v = row.find(channel.field);
      if (v == row.end() || !readNumber(*v)) {
        numbers = false;
        break;
      }
    }
    channel.type = numbers ? ChartSpec::FieldType::quantitative : ChartSpec::FieldType::nominal;
  }
  if (auto title = it->find("title"); title != it->end() && title->is_string() && !title->get<std::string>().empty())
    channel.title = title->get<std::string>();
  return channel;
}

}  // namespace

std::string ChartSpec::Value::displayText() const {
  if (const auto* text = asText()) return *text;
  if (const auto* n = asNumber()) {
    // Whole numbers are shown without a fraction, 3.0 as "3". The 1e15 limit keeps the cast within
    // the range of long long.
    if (std::trunc(*n) == *n && std::fabs(*n) < 1e15) return std::to_string(static_cast<long long>(*n));
    char buffer[64];
    // to_chars without a precision writes the shortest text that reads back as the same number, so
    // 0.1 stays "0.1".
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, *n).ptr;
    return std::string(buffer, end);
  }
  const auto ms = std::chrono::duration<double, std::milli>(asDate()->time_since_epoch()).count();
  // Medium style in the default locale, so the wording of a date depends on the user's settings.
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium));
  if (!format) return {};
  format->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  icu::UnicodeString out;
  format->format(ms, out);
  std::string utf8;
  return out.toUTF8String(utf8);
}

ChartSpec ChartSpec::parse(std::string_view text) {
  // Checked first, so that an oversized text is not parsed at all.
  if (text.size() > maxSpecBytes)
    throw Failure("The chart is larger than " + std::to_string(maxSpecBytes / 1000) + " KB.");
  JSON document;
  try {
    document = JSONDecoder::parse(text);
  } catch (const std::exception&) {
    throw Failure("The chart must be a JSON object.");
  }
  if (!document.is_object()) throw Failure("The chart must be a JSON object.");
  for (const char* key : {"layer", "hconcat", "vconcat", "concat", "facet", "repeat", "transform"})
    if (document.contains(key))
      throw Failure("'" + std::string(key) +
                    "' is not supported. Use one mark with x, y and an optional color encoding.");

  ChartSpec out;
  const JSON* markWord = nullptr;
  // The mark is either a plain word or an object with its word under "type".
  if (auto m = document.find("mark"); m != document.end()) {
    if (m->is_string())
      markWord = &*m;
    else if (m->is_object())
      if (auto t = m->find("type"); t != m->end() && t->is_string()) markWord = &*t;
  }
  if (!markWord) throw Failure("'mark' is required: one of " + marksList() + ".");
  auto mark = markFromWord(TextUnits::lowercased(markWord->get_ref<const std::string&>()));
  if (!mark)
    throw Failure("Mark '" + markWord->get<std::string>() + "' is not supported. Use one of " + marksList() + ".");
  out.mark = *mark;

  auto data = document.find("data");
  if (data == document.end() || !data->is_object())
    throw Failure("'data' is required, with the rows inline: \"data\": {\"values\": [{…}, …]}.");
  if (data->contains("url")) throw Failure("data.url is not supported; put the rows in data.values.");
  auto values = data->find("values");
  // Every row must be an object before readChannel runs, because it looks fields up by name in
  // each one.
  bool rowsOK = values != data->end() && values->is_array() && !values->empty();
  if (rowsOK)
    for (const auto& row : *values) rowsOK = rowsOK && row.is_object();
  if (!rowsOK) throw Failure("data.values must be a non-empty array of objects.");
  if (values->size() > maxRows)
    throw Failure("At most " + std::to_string(maxRows) + " rows can be drawn; aggregate the data first.");
  auto encoding = document.find("encoding");
  if (encoding == document.end() || !encoding->is_object()) throw Failure("'encoding' is required, with x and y.");

  // A pie has no axes: its slice names come from "color" and are stored as x, its sizes come from
  // "theta" and are stored as y.
  const bool arc = out.mark == Mark::arc;
  const std::string yKey = arc ? "theta" : "y";
  out.x = readChannel(*encoding, arc ? "color" : "x", *values);
  out.y = readChannel(*encoding, yKey, *values);
  // Bars may be given lying down. With x "sales" (numbers) and y "city" (names) the two are
  // swapped, so x is "city" and y is "sales". When both are numbers they stay as they are; with
  // any other mark a y that is not quantitative is an error.
  if (out.mark == Mark::bar && out.x.type == FieldType::quantitative && out.y.type != FieldType::quantitative)
    std::swap(out.x, out.y);
  else if (out.y.type != FieldType::quantitative)
    throw Failure(yKey + " must be quantitative (numbers).");
  out.y.type = FieldType::quantitative;
  // In a pie the color channel has already been used as x, so it does not also split the rows into
  // series.
  if (!arc && encoding->contains("color")) out.color = readChannel(*encoding, "color", *values);

  std::size_t n = 0;
  out.rows.reserve(values->size());
  for (const auto& row : *values) {
    // Raised before use, so messages count rows from 1.
    ++n;
    Row r;
    auto y = row.find(out.y.field);
    // A declared "quantitative" type was not checked against the rows earlier, so this is where a
    // missing or non-numeric value is caught. Numeric text such as "12" is accepted.
    auto number = y == row.end() ? std::nullopt : readNumber(*y);
    if (!number) throw Failure("Row " + std::to_string(n) + " has no number in '" + out.y.field + "'.");
    r.y = *number;
    auto x = row.find(out.x.field);
    auto value = readX(x == row.end() ? nullptr : &*x, out.x.type);
    if (!value)
      throw Failure("Row " + std::to_string(n) + " has no usable '" + out.x.field + "' (" +
                    std::string(rawValue(out.x.type)) + ").");
    r.x = std::move(*value);
    if (out.color)
      if (auto s = row.find(out.color->field); s != row.end()) r.series = plainText(*s);
    out.rows.push_back(std::move(r));
  }
  if (auto t = document.find("title"); t != document.end()) {
    // The title is a string or an object with a "text" string. An empty title or one of another
    // form is ignored and does not fail the chart.
    const JSON* titleText = t->is_string() ? &*t : nullptr;
    if (!titleText && t->is_object())
      if (auto inner = t->find("text"); inner != t->end() && inner->is_string()) titleText = &*inner;
    if (titleText && !titleText->get_ref<const std::string&>().empty()) out.title = titleText->get<std::string>();
  }
  return out;
}

std::string ChartSpec::summary() const {
  // Indexed by the numeric value of the mark, so this order must follow the enumerators of Mark.
  static const char* const kinds[] = {"Bar chart", "Line chart", "Scatter chart", "Area chart", "Pie chart"};
  std::string out = kinds[static_cast<int>(mark)];
  out += ": ";
  out += title ? *title : y.label() + " by " + x.label();
  out += " (" + std::to_string(rows.size()) + " point" + (rows.size() == 1 ? "" : "s");
  // The set counts distinct names, and rows without a series add nothing.
  std::set<std::string> series;
  for (const auto& r : rows)
    if (r.series) series.insert(*r.series);
  // A single series is not mentioned. A line chart titled "Sales" with three rows in two series
  // reads "Line chart: Sales (3 points, 2 series)".
  if (series.size() >= 2) out += ", " + std::to_string(series.size()) + " series";
  return out + ")";
}

}  // namespace OrvaneCore
