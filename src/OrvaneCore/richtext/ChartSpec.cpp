#include <OrvaneCore/richtext/ChartSpec.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <set>

namespace OrvaneCore {

namespace {

const char* const marksList = "bar, line, point, area, arc";

std::optional<ChartSpec::Mark> markFromWord(const std::string& word) {
  using M = ChartSpec::Mark;
  if (word == "bar" || word == "rect") return M::bar;
  if (word == "line" || word == "trail") return M::line;
  if (word == "point" || word == "circle" || word == "square") return M::point;
  if (word == "area") return M::area;
  if (word == "arc" || word == "pie") return M::arc;
  return std::nullopt;
}

// A JSON number, or text that is wholly a C-locale decimal number; finite.
std::optional<double> readNumber(const JSON& value) {
  if (value.is_number()) {
    double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const auto& raw = value.get_ref<const std::string&>();
  auto first = raw.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  auto text = raw.substr(first, raw.find_last_not_of(" \t") - first + 1);
  if (text.find_first_not_of("+-.0123456789eE") != std::string::npos) return std::nullopt;
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  double d = ::strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::string plainText(const JSON& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  return value.dump();
}

ChartSpec::Channel readChannel(const JSON& encoding, const std::string& key, const JSON& rows) {
  auto it = encoding.find(key);
  const JSON* field = nullptr;
  if (it != encoding.end() && it->is_object())
    if (auto f = it->find("field"); f != it->end() && f->is_string() && !f->get_ref<const std::string&>().empty())
      field = &*f;
  if (!field) throw ChartSpec::Failure("encoding." + key + " needs a 'field'.");
  ChartSpec::Channel channel;
  channel.field = field->get<std::string>();
  bool present = false;
  for (const auto& row : rows) present = present || row.contains(channel.field);
  if (!present) throw ChartSpec::Failure("No row has the field '" + channel.field + "' (encoding." + key + ").");
  if (auto type = it->find("type"); type != it->end() && type->is_string()) {
    auto word = TextUnits::lowercased(type->get_ref<const std::string&>());
    using T = ChartSpec::FieldType;
    if (word == "nominal")
      channel.type = T::nominal;
    else if (word == "ordinal")
      channel.type = T::ordinal;
    else if (word == "quantitative")
      channel.type = T::quantitative;
    else if (word == "temporal")
      channel.type = T::temporal;
    else
      throw ChartSpec::Failure("encoding." + key + ".type must be nominal, ordinal, quantitative or temporal.");
  } else {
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

ChartSpec ChartSpec::parse(std::string_view text) {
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
  if (auto m = document.find("mark"); m != document.end()) {
    if (m->is_string())
      markWord = &*m;
    else if (m->is_object())
      if (auto t = m->find("type"); t != m->end() && t->is_string()) markWord = &*t;
  }
  if (!markWord) throw Failure(std::string("'mark' is required: one of ") + marksList + ".");
  auto mark = markFromWord(TextUnits::lowercased(markWord->get_ref<const std::string&>()));
  if (!mark)
    throw Failure("Mark '" + markWord->get<std::string>() + "' is not supported. Use one of " + marksList + ".");
  out.mark = *mark;

  auto data = document.find("data");
  if (data == document.end() || !data->is_object())
    throw Failure("'data' is required, with the rows inline: \"data\": {\"values\": [{…}, …]}.");
  if (data->contains("url")) throw Failure("data.url is not supported; put the rows in data.values.");
  auto values = data->find("values");
  bool rowsOK = values != data->end() && values->is_array() && !values->empty();
  if (rowsOK)
    for (const auto& row : *values) rowsOK = rowsOK && row.is_object();
  if (!rowsOK) throw Failure("data.values must be a non-empty array of objects.");
  if (values->size() > maxRows)
    throw Failure("At most " + std::to_string(maxRows) + " rows can be drawn; aggregate the data first.");
  auto encoding = document.find("encoding");
  if (encoding == document.end() || !encoding->is_object()) throw Failure("'encoding' is required, with x and y.");

  bool arc = out.mark == Mark::arc;
  std::string yKey = arc ? "theta" : "y";
  out.x = readChannel(*encoding, arc ? "color" : "x", *values);
  out.y = readChannel(*encoding, yKey, *values);
  if (out.mark == Mark::bar && out.x.type == FieldType::quantitative && out.y.type != FieldType::quantitative)
    std::swap(out.x, out.y);
  else if (out.y.type != FieldType::quantitative)
    throw Failure(yKey + " must be quantitative (numbers).");
  out.y.type = FieldType::quantitative;
  if (!arc && encoding->contains("color")) out.color = readChannel(*encoding, "color", *values);

  std::size_t n = 0;
  for (const auto& row : *values) {
    ++n;
    Row r;
    auto y = row.find(out.y.field);
    auto number = y == row.end() ? std::nullopt : readNumber(*y);
    if (!number) throw Failure("Row " + std::to_string(n) + " has no number in '" + out.y.field + "'.");
    r.y = *number;
    auto x = row.find(out.x.field);
    bool usable =
        x != row.end() && !x->is_null() && (out.x.type != FieldType::quantitative || readNumber(*x).has_value());
    if (!usable) {
      static const char* const types[] = {"nominal", "ordinal", "quantitative", "temporal"};
      throw Failure("Row " + std::to_string(n) + " has no usable '" + out.x.field + "' (" +
                    types[static_cast<int>(out.x.type)] + ").");
    }
    r.x = plainText(*x);
    if (out.color)
      if (auto s = row.find(out.color->field); s != row.end()) r.series = plainText(*s);
    out.rows.push_back(std::move(r));
  }
  if (auto t = document.find("title"); t != document.end()) {
    const JSON* titleText = t->is_string() ? &*t : nullptr;
    if (!titleText && t->is_object())
      if (auto inner = t->find("text"); inner != t->end() && inner->is_string()) titleText = &*inner;
    if (titleText && !titleText->get_ref<const std::string&>().empty()) out.title = titleText->get<std::string>();
  }
  return out;
}

std::string ChartSpec::summary() const {
  static const char* const kinds[] = {"Bar chart", "Line chart", "Scatter chart", "Area chart", "Pie chart"};
  std::string out = kinds[static_cast<int>(mark)];
  out += ": ";
  out += title ? *title : y.label() + " by " + x.label();
  out += " (" + std::to_string(rows.size()) + " point" + (rows.size() == 1 ? "" : "s");
  std::set<std::string> series;
  for (const auto& r : rows)
    if (r.series) series.insert(*r.series);
  if (series.size() >= 2) out += ", " + std::to_string(series.size()) + " series";
  return out + ")";
}

}  // namespace OrvaneCore
