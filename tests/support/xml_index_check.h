// xml_index_check.h: the invariants of the XML reader's element index, as
// one checker shared by the robustness tests and the fuzz targets.
//
// It allocates only to describe a broken invariant and takes time linear
// in the number of records, so the fuzz targets can run it on inputs of
// megabytes. It needs nothing of GoogleTest.
#ifndef PBXLINK_TESTS_SUPPORT_XML_INDEX_CHECK_H
#define PBXLINK_TESTS_SUPPORT_XML_INDEX_CHECK_H

#include <string>

#include "xml/xml_document.h"

namespace pbxtest {

// Checks the index of doc's last Load, whose result was wellFormed:
// - Load's result is true exactly when Error is empty; a well-formed
//   document has one top-level element, no document error flags and no
//   element closed by the parser;
// - the index is a tree in document order: a walk over FirstChild and
//   NextSibling from the document record reaches every record once, in
//   index order (parents precede children, siblings follow each other),
//   each child names the parent it was reached from, a later sibling's
//   PrevSibling names the one before it and a first child's names a child
//   of the same parent, the depth an element was opened at is at least its
//   depth in the tree, and a first child carries FlagFirstChild;
// - every record lies in the text: it begins with "<" and a name-start
//   byte, its start tag ends with ">", an element closed by the parser has
//   no children and spans its start tag, an ended one ends with its end
//   tag's ">", children lie inside their parent's span and siblings do not
//   overlap.
// Answers an empty text when every invariant holds, else the first one
// broken and the element it was broken at.
std::string XmlIndexFault(const pbxlink::XmlDocument& doc, bool wellFormed);

}  // namespace pbxtest

#endif
