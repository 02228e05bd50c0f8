#pragma once

#include <string>
#include <vector>

#include "kelto/runtime/access.h"

namespace kelto::runtime {

// The origin of the document that made a call, worked out by WebKit.
// `document_url` and `document_origin` are the document's own address and
// serialised origin as the engine answers them; "null" marks an opaque
// origin (a sandboxed frame, a data: document) whatever the address says.
// Documents without an address of their own (about:blank, srcdoc, blob:)
// have their creator's origin and are judged by it; a document address
// whose own origin differs from the document's origin is opaque.
PageOrigin page_origin_of(const char* document_url, const char* document_origin);

// The origin of a document that frames the caller, from its serialised
// origin alone ("null" and anything without a host are opaque).
PageOrigin framing_origin_of(const std::string& serialised_origin);

// Every origin whose rights a call needs: the calling document's first,
// then those of the documents it is framed in, nearest first.
std::vector<PageOrigin> calling_chain(const char* document_url, const char* document_origin,
                                      const std::vector<std::string>& ancestor_origins);

}  // namespace kelto::runtime
