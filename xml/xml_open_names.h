// xml_open_names.h: which names an end tag could close, answered at once.
//
// An end tag closes the innermost open element whose name it matches; when
// none matches, it is passed over. Trying every open element costs as many
// steps as there are open elements, so a text with deep nesting followed by
// many stray end tags would take time quadratic in its length. This index
// holds, for the open elements, every name an end tag could match: the
// whole open name and each prefix of it that ends before "=", "[" or "]"
// (the bytes after which the matching rule ignores the rest). An end tag
// whose name is not held matches no open element, and the parser skips the
// walk; one whose name is held is sure to match, and the walk then closes
// every element it passes.
//
// The index is a trie of the open names: one node per distinct prefix
// (equal names and common beginnings share their nodes), each node
// counting the open elements for which its prefix is a matchable name.
// The children of a node are kept in a binary tree branched on the bits of
// the byte, most significant first, whose depth cannot pass 8; so one step
// down the trie visits at most 9 nodes, whatever the names. Hence:
// - opening or closing an element costs at most 9 visits per byte of its
//   name, and adds at most one node per byte;
// - an end tag's lookup walks its own name once, at most 9 visits a byte;
// - the nodes are never more than the name bytes of the start tags met,
//   so memory is linear in the text.
// Nothing depends on a hash, so no choice of names makes a lookup longer.
// Under the ignore-case option names go in and are looked up with ASCII
// letters folded to lower case, which is the matching rule's folding.
//
// Nodes are not unlinked when their count falls to zero: they go all at
// once when the next parse resets the index, and their storage is kept
// from load to load.
#ifndef PBXLINK_XML_XML_OPEN_NAMES_H
#define PBXLINK_XML_XML_OPEN_NAMES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pbxlink {

// One prefix of open names. Index 0 is the root (the empty prefix); as a
// link, 0 means none, since the root is nobody's child or sibling.
struct OpenNameNode {
    int32_t Children = 0;        // root of the tree of this prefix's children
    int32_t Branch[2] = {0, 0};  // this node's subtrees among its siblings
    int32_t Count = 0;           // open elements that answer to this prefix
    unsigned char Byte = 0;      // the last byte of the prefix (folded)
};

struct OpenNameIndex {
    std::vector<OpenNameNode> Nodes;  // the root first, once reset
};

// Forgets every name, for a new parse of the text.
void ResetOpenNames(OpenNameIndex& index);

// An element named by the length bytes at text + offset was opened, or
// closed again. steps grows by the nodes visited.
void AddOpenName(OpenNameIndex& index, const char* text, int32_t offset, int32_t length, bool ignoreCase,
                 uint64_t& steps);
void RemoveOpenName(OpenNameIndex& index, const char* text, int32_t offset, int32_t length, bool ignoreCase,
                    uint64_t& steps);

// True when some open element's name matches the end-tag name of length
// bytes at text + offset. steps grows by the nodes visited.
bool AnyOpenNameMatches(const OpenNameIndex& index, const char* text, int32_t offset, int32_t length, bool ignoreCase,
                        uint64_t& steps);

}  // namespace pbxlink

#endif
