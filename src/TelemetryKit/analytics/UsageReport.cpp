/*
 * Converts report batches to protocol-buffer bytes and back through nanopb callbacks. For writing,
 * the nanopb structs hold pointers to the caller's values, and each container's callback writes
 * one sub-message or text per item, nesting from batch to event to parameter. encodeReport runs
 * the whole encoding twice, first to learn the size, then into a buffer of that size. Reading
 * mirrors this: callbacks fill local values, which join their container once their sub-message has
 * decoded.
 */
#include "TelemetryKit/analytics/UsageReport.hpp"

#include <pb_decode.h>
#include <pb_encode.h>

#include "UsageReport.pb.h"

namespace TelemetryKit {

namespace {

using TextMap = std::map<std::string, std::string>;

// ---- Writing. Each callback's argument points at the value it writes; the
// callbacks run twice per sub-message (once to size it), so they only read.

bool writeText(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* text = static_cast<const std::string*>(*arg);
  // A length goes before the bytes, so a text may contain zero bytes, and an empty one is still
  // written as a field of length 0.
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text->data()), text->size());
}

// Stores only the address, so the text must stay alive and in place until encoding ends; a
// temporary would dangle. The const_cast is there because nanopb's argument is a plain void
// pointer; writeText reads it as const.
pb_callback_t textField(const std::string& text) {
  pb_callback_t callback{};
  callback.funcs.encode = writeText;
  callback.arg = const_cast<std::string*>(&text);
  return callback;
}

// The void pointer loses the container's type, so `write` must cast back to exactly Items. The
// compiler does not notice a wrong pairing, such as a vector given to writeEntries.
template <class Items>
pb_callback_t itemsField(const Items& items, bool (*write)(pb_ostream_t*, const pb_field_t*, void* const*)) {
  pb_callback_t callback{};
  callback.funcs.encode = write;
  callback.arg = const_cast<Items*>(&items);
  return callback;
}

bool writeEntries(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  // A repeated field is its tag written again before each item: two pairs give two tagged entries,
  // and an empty map writes nothing.
  for (const auto& [key, value] : *static_cast<const TextMap*>(*arg)) {
    // The entry may live on the stack because pb_encode_submessage finishes with it before
    // returning. The texts it points to belong to the map.
    orvanereport_Entry entry = orvanereport_Entry_init_zero;
    entry.key = textField(key);
    entry.value = textField(value);
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_submessage(stream, orvanereport_Entry_fields, &entry))
      return false;
  }
  return true;
}

bool writeTexts(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const std::string& text : *static_cast<const std::vector<std::string>*>(*arg)) {
    // nanopb passes callbacks a pointer to the argument pointer, so calling writeText by hand
    // needs a local that holds the text's address.
    void* item = const_cast<std::string*>(&text);
    if (!writeText(stream, field, &item)) return false;
  }
  return true;
}

bool writeParameters(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const auto& [key, value] : *static_cast<const std::map<std::string, ReportValue>*>(*arg)) {
    orvanereport_Parameter parameter = orvanereport_Parameter_init_zero;
    parameter.key = textField(key);
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      parameter.integer = *integer;
      // The flag tells the reader which kind was written, so an integer 0 is not taken for an
      // empty text. The text callback stays null here, and nanopb then writes no text field.
      parameter.is_integer = true;
    } else {
      parameter.text = textField(std::get<std::string>(value));
    }
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, orvanereport_Parameter_fields, &parameter))
      return false;
  }
  return true;
}

bool writeEvents(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const ReportEvent& e : *static_cast<const std::vector<ReportEvent>*>(*arg)) {
    orvanereport_Event event = orvanereport_Event_init_zero;
    event.name = textField(e.name);
    // Only registers the callback; writeParameters runs when pb_encode_submessage below reaches
    // this field, once for sizing and once for writing.
    event.parameters = itemsField(e.parameters, writeParameters);
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_submessage(stream, orvanereport_Event_fields, &event))
      return false;
  }
  return true;
}

bool writeNonFatals(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const ReportNonFatal& r : *static_cast<const std::vector<ReportNonFatal>*>(*arg)) {
    orvanereport_NonFatal report = orvanereport_NonFatal_init_zero;
    report.domain = textField(r.domain);
    report.code = r.code;
    report.user_info = itemsField(r.userInfo, writeEntries);
    report.breadcrumbs = itemsField(r.breadcrumbs, writeTexts);
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_submessage(stream, orvanereport_NonFatal_fields, &report))
      return false;
  }
  return true;
}

// ---- Reading. Each callback's argument points at where the value goes.

bool readText(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* text = static_cast<std::string*>(*arg);
  // nanopb gives the callback a stream limited to this one field, so bytes_left is the text's
  // length. The resize must come before the read, which writes into the string's own storage.
  text->resize(stream->bytes_left);
  return pb_read(stream, reinterpret_cast<pb_byte_t*>(text->data()), text->size());
}

// Keeps the address of the text, which must neither move nor be destroyed before pb_decode
// returns.
pb_callback_t textTarget(std::string& text) {
  pb_callback_t callback{};
  callback.funcs.decode = readText;
  callback.arg = &text;
  return callback;
}

// As with itemsField, `read` must cast its argument back to exactly Target. nanopb calls it once
// for each item found, so it has to add to the container and not replace it.
template <class Target>
pb_callback_t itemsTarget(Target& target, bool (*read)(pb_istream_t*, const pb_field_t*, void**)) {
  pb_callback_t callback{};
  callback.funcs.decode = read;
  callback.arg = &target;
  return callback;
}

bool readEntry(pb_istream_t* stream, const pb_field_t*, void** arg) {
  std::string key, value;
  orvanereport_Entry entry = orvanereport_Entry_init_zero;
  entry.key = textTarget(key);
  entry.value = textTarget(value);
  // The pair is stored only after both texts have been read, so a broken entry leaves the map as
  // it was. If a key comes twice, the later value wins.
  if (!pb_decode(stream, orvanereport_Entry_fields, &entry)) return false;
  (*static_cast<TextMap*>(*arg))[key] = std::move(value);
  return true;
}

bool readTextItem(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto& texts = *static_cast<std::vector<std::string>*>(*arg);
  // The element is added first and filled in place. If the read fails an incomplete element
  // remains, but the failure passes up and decodeReport discards the whole batch.
  void* item = &texts.emplace_back();
  return readText(stream, field, &item);
}

bool readParameter(pb_istream_t* stream, const pb_field_t*, void** arg) {
  std::string key, text;
  orvanereport_Parameter parameter = orvanereport_Parameter_init_zero;
  parameter.key = textTarget(key);
  parameter.text = textTarget(text);
  if (!pb_decode(stream, orvanereport_Parameter_fields, &parameter)) return false;
  auto& parameters = *static_cast<std::map<std::string, ReportValue>*>(*arg);
  // The flag alone decides: when it is set, any text that came along is ignored; when it is not, a
  // missing text gives an empty string.
  if (parameter.is_integer)
    parameters[key] = parameter.integer;
  else
    parameters[key] = std::move(text);
  return true;
}

bool readEvent(pb_istream_t* stream, const pb_field_t*, void** arg) {
  ReportEvent e;
  orvanereport_Event event = orvanereport_Event_init_zero;
  event.name = textTarget(e.name);
  event.parameters = itemsTarget(e.parameters, readParameter);
  if (!pb_decode(stream, orvanereport_Event_fields, &event)) return false;
  // The callbacks point into the local event, so it may be moved only now that pb_decode has
  // returned.
  static_cast<std::vector<ReportEvent>*>(*arg)->push_back(std::move(e));
  return true;
}

bool readNonFatal(pb_istream_t* stream, const pb_field_t*, void** arg) {
  ReportNonFatal r;
  orvanereport_NonFatal report = orvanereport_NonFatal_init_zero;
  report.domain = textTarget(r.domain);
  report.user_info = itemsTarget(r.userInfo, readEntry);
  report.breadcrumbs = itemsTarget(r.breadcrumbs, readTextItem);
  if (!pb_decode(stream, orvanereport_NonFatal_fields, &report)) return false;
  // The code is a plain field that nanopb leaves in its own struct, so it is copied by hand; the
  // texts and containers were filled in r directly.
  r.code = report.code;
  static_cast<std::vector<ReportNonFatal>*>(*arg)->push_back(std::move(r));
  return true;
}

}  // namespace

std::string encodeReport(const ReportBatch& b) {
  orvanereport_Batch batch = orvanereport_Batch_init_zero;
  batch.consent = itemsField(b.consent, writeEntries);
  batch.events = itemsField(b.events, writeEvents);
  batch.custom_keys = itemsField(b.customKeys, writeEntries);
  batch.non_fatals = itemsField(b.nonFatals, writeNonFatals);
  // A sizing stream counts bytes without storing them. The batch must not change between the two
  // passes, or the buffer would no longer fit.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, orvanereport_Batch_fields, &batch)) return {};
  std::string bytes(sizing.bytes_written, '\0');
  pb_ostream_t stream = pb_ostream_from_buffer(reinterpret_cast<pb_byte_t*>(bytes.data()), bytes.size());
  if (!pb_encode(&stream, orvanereport_Batch_fields, &batch)) return {};
  return bytes;
}

std::optional<ReportBatch> decodeReport(std::string_view bytes) {
  ReportBatch b;
  orvanereport_Batch batch = orvanereport_Batch_init_zero;
  batch.consent = itemsTarget(b.consent, readEntry);
  batch.events = itemsTarget(b.events, readEvent);
  batch.custom_keys = itemsTarget(b.customKeys, readEntry);
  batch.non_fatals = itemsTarget(b.nonFatals, readNonFatal);
  pb_istream_t stream = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(bytes.data()), bytes.size());
  // A failure at any depth makes this false, and whatever had already been read into b is dropped.
  if (!pb_decode(&stream, orvanereport_Batch_fields, &batch)) return std::nullopt;
  return b;
}

}  // namespace TelemetryKit
