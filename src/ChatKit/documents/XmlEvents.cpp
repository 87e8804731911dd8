/*
 * Runs libxml2's push parser over a document and turns its SAX callbacks into the virtual calls of
 * XmlEvents. parse() feeds the text slice by slice; the callbacks find their XmlEvents through the
 * parser context's _private field, pass on views of the parser's text and then call halt(), so
 * that a stop() made inside a virtual call takes effect. A refused document records its reason in
 * limit_, and parse() throws it only after the parser has been freed.
 */
#include <ChatKit/documents/XmlEvents.hpp>

#include <ChatKit/documents/DocumentLimits.hpp>

#include <algorithm>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

namespace ChatKit {

// Reaches the private state of XmlEvents for the free functions below, which libxml2 needs as
// plain callbacks.
struct XmlEventsAccess {
  static XmlEvents& of(void* user) { return *static_cast<XmlEvents*>(user); }
  // The views put in here point into parser memory and hold only during the callback, and the next
  // start tag clears them; a startElement() override must copy what it keeps.
  static XmlEvents::Attributes& scratch(XmlEvents& events) {
    events.scratch_.clear();
    return events.scratch_;
  }
  static void halt(XmlEvents& events) {
    // stop() only sets the flag; the parser itself is stopped here, once the virtual call has
    // returned.
    if (events.stopRequested_ && events.context_) xmlStopParser(static_cast<xmlParserCtxtPtr>(events.context_));
  }
  // Ends the walk for good: parse() throws the limit's error.
  static void refuse(XmlEvents& events, DocumentLimitError::Kind kind) {
    events.limit_ = static_cast<int>(kind);
    events.stopRequested_ = true;
    halt(events);
  }
  // One start tag spent; false (and the walk refused) when none was left.
  static bool spend(XmlEvents& events) {
    if (!events.elements_) return true;
    // With a budget of 2, two start tags bring it to 0 and the third is refused before
    // startElement() sees it.
    if (*events.elements_ <= 0) {
      refuse(events, DocumentLimitError::Kind::tooManyElements);
      return false;
    }
    --*events.elements_;
    return true;
  }
};

namespace {

std::string_view view(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

void quiet(void*, const char*, ...) {}
void quietStructured(void*, xmlErrorPtr) {}
void ignoreCData(void*, const xmlChar*, int) {}

XmlEvents& eventsOf(void* user) { return XmlEventsAccess::of(static_cast<xmlParserCtxtPtr>(user)->_private); }

// A document type declaration, with or without an internal subset: none of
// the formats read here has one.
void onDocumentType(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  XmlEventsAccess::refuse(eventsOf(user), DocumentLimitError::Kind::declaresEntities);
}
void onEntityDeclaration(void* user, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  XmlEventsAccess::refuse(eventsOf(user), DocumentLimitError::Kind::declaresEntities);
}

void onCharacters(void* user, const xmlChar* text, int length) {
  auto& events = eventsOf(user);
  events.characters(std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
  XmlEventsAccess::halt(events);
}

// Without namespace processing: the names exactly as written.
void onStartPlain(void* user, const xmlChar* name, const xmlChar** attrs) {
  auto& events = eventsOf(user);
  if (!XmlEventsAccess::spend(events)) return;
  auto& attributes = XmlEventsAccess::scratch(events);
  // The array runs name, value, name, value and ends with a null name; for a tag without
  // attributes it is itself null.
  for (const xmlChar** a = attrs; a && a[0]; a += 2) attributes.emplace_back(view(a[0]), view(a[1]));
  events.startElement({}, view(name), attributes);
  XmlEventsAccess::halt(events);
}

void onEndPlain(void* user, const xmlChar* name) {
  auto& events = eventsOf(user);
  events.endElement({}, view(name));
  XmlEventsAccess::halt(events);
}

void onStartNs(void* user, const xmlChar* localname, const xmlChar*, const xmlChar* uri, int, const xmlChar**,
               int attributeCount, int, const xmlChar** attrs) {
  auto& events = eventsOf(user);
  if (!XmlEventsAccess::spend(events)) return;
  auto& attributes = XmlEventsAccess::scratch(events);
  for (int i = 0; i < attributeCount; ++i) {
    const xmlChar** a = attrs + 5 * i;  // localname, prefix, URI, value, end
    // The value is not null-terminated: it runs from a[3] up to a[4].
    attributes.emplace_back(
        view(a[0]), std::string_view(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3])));
  }
  events.startElement(view(uri), view(localname), attributes);
  XmlEventsAccess::halt(events);
}

void onEndNs(void* user, const xmlChar* localname, const xmlChar*, const xmlChar* uri) {
  auto& events = eventsOf(user);
  events.endElement(view(uri), view(localname));
  XmlEventsAccess::halt(events);
}

}  // namespace

bool XmlEvents::parse(std::string_view document, bool namespaces) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  // The last walk's outcome is cleared, but elements_ stays, so successive walks draw on one
  // budget.
  stopRequested_ = false;
  limit_.reset();

  xmlSAXHandler handler{};
  handler.internalSubset = onDocumentType;
  handler.entityDecl = onEntityDeclaration;
  handler.characters = onCharacters;
  handler.ignorableWhitespace = onCharacters;
  handler.cdataBlock = ignoreCData;  // CDATA sections are not collected
  handler.warning = quiet;
  handler.error = quiet;
  handler.fatalError = quiet;
  if (namespaces) {
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = onStartNs;
    handler.endElementNs = onEndNs;
    handler.serror = quietStructured;
  } else {
    // The first version of the interface does no namespace processing.
    handler.startElement = onStartPlain;
    handler.endElement = onEndPlain;
  }

  constexpr std::size_t slice = 1 << 20;
  const std::size_t first = std::min<std::size_t>(document.size(), 4);
  // The null user data makes libxml2 hand the context itself to the callbacks, which eventsOf()
  // relies on.
  xmlParserCtxtPtr context =
      xmlCreatePushParserCtxt(&handler, nullptr, document.data(), static_cast<int>(first), nullptr);
  if (!context) return false;
  // NONET only: no NOENT, DTDLOAD or HUGE, so entities stay unexpanded and limits stay on.
  xmlCtxtUseOptions(context, XML_PARSE_NONET);
  context->_private = this;
  context_ = context;

  std::size_t at = first;
  bool ok = true;
  while (!stopRequested_ && context->disableSAX == 0) {
    const std::size_t n = std::min(slice, document.size() - at);
    // A 10-byte document gives 4 bytes above and 6 here as the last chunk; that flag makes the
    // parser check that the document is complete.
    const bool last = at + n == document.size();
    if (xmlParseChunk(context, document.data() + at, static_cast<int>(n), last ? 1 : 0) != 0) {
      ok = false;
      break;
    }
    at += n;
    if (last) break;
  }
  // Stopping the parser makes xmlParseChunk() report an error, so a requested stop overrides `ok`.
  ok = stopRequested_ || (ok && context->wellFormed != 0);
  context_ = nullptr;
  // xmlFreeParserCtxt() does not free the document.
  if (context->myDoc) xmlFreeDoc(context->myDoc);
  xmlFreeParserCtxt(context);
  if (limit_) throw DocumentLimitError(static_cast<DocumentLimitError::Kind>(*limit_));
  return ok;
}

std::string_view localName(std::string_view qualified) {
  // Trailing colons are dropped first: "a:b:" gives "b", while "::" leaves nothing and comes back
  // whole.
  std::string_view name = qualified;
  while (!name.empty() && name.back() == ':') name.remove_suffix(1);
  auto colon = name.rfind(':');
  if (colon != std::string_view::npos) name = name.substr(colon + 1);
  return name.empty() ? qualified : name;
}

}  // namespace ChatKit
