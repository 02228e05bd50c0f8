#pragma once

#include "kelto/runtime/access.h"

namespace kelto::runtime {

// The origin of a calling frame, worked out by WebKit from the frame's
// address. `document_origin` is the frame document's own serialised origin
// as it was when the document began; "null" marks an opaque origin (a
// sandboxed frame, for one) whatever the address says.
PageOrigin page_origin_of(const char* frame_uri, const char* document_origin);

}  // namespace kelto::runtime
