/*
 * Gives each kind of limit error a fixed sentence to report. A value outside the enumeration falls
 * through the switch to a general one.
 */
#include <ChatKit/documents/DocumentLimits.hpp>

namespace ChatKit {

const char* DocumentLimitError::what() const noexcept {
  switch (kind_) {
    case Kind::declaresEntities: return "the document declares a document type, which its format never has";
    case Kind::tooManyElements: return "the document has more XML elements than the reader takes";
    case Kind::tooManyBytes: return "the document inflates to more bytes than the reader takes";
  }
  return "the document is too large to read";
}

}  // namespace ChatKit
