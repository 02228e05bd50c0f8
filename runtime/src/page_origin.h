#pragma once

#include "kelto/runtime/access.h"

namespace kelto::runtime {

// The origin of the document that made a call, worked out by WebKit.
// `document_url` and `document_origin` are the document's own address and
// serialised origin, taken when the document began; "null" marks an opaque
// origin (a sandboxed frame, a data: document) whatever the address says.
// Documents without an address of their own (about:blank, srcdoc, blob:)
// have their creator's origin and are judged by it; a document address
// whose own origin differs from the document's origin is opaque.
PageOrigin page_origin_of(const char* document_url, const char* document_origin);

}  // namespace kelto::runtime
