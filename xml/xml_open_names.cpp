// xml_open_names.cpp: a trie of the names of the open elements.
//
// Guarantees: a lookup, an addition and a removal each take at most 9 node
// visits per byte of the name, and an addition adds at most one node per
// byte. The bound holds for every input: a node's children form a binary
// tree in which the node at depth d agrees with every byte searched below
// it in the byte's d leading bits, so a search reaching depth 8 meets the
// byte itself.
#include "xml/xml_open_names.h"

#include "xml/xml_name_match.h"

namespace pbxlink {

namespace {

unsigned char KeyByte(char c, bool ignoreCase) {
    const auto b = static_cast<unsigned char>(c);
    return ignoreCase ? FoldAscii(b) : b;
}

// The child of node whose prefix ends with b, or 0.
int32_t FindChild(const OpenNameIndex& index, int32_t node, unsigned char b, uint64_t& steps) {
    int32_t at = index.Nodes[static_cast<size_t>(node)].Children;
    for (int bit = 7; at != 0; --bit) {
        ++steps;
        const OpenNameNode& child = index.Nodes[static_cast<size_t>(at)];
        if (child.Byte == b) return at;
        if (bit < 0) return 0;  // cannot happen: depth 8 holds b itself
        at = child.Branch[(b >> bit) & 1];
    }
    return 0;
}

// FindChild, adding the child where the search ended when it is missing.
int32_t FindOrAddChild(OpenNameIndex& index, int32_t node, unsigned char b, uint64_t& steps) {
    int32_t holder = node;  // the node whose link gets the new child
    int which = -1;         // -1: holder's Children; else its Branch[which]
    int32_t at = index.Nodes[static_cast<size_t>(node)].Children;
    for (int bit = 7; at != 0; --bit) {
        ++steps;
        const OpenNameNode& child = index.Nodes[static_cast<size_t>(at)];
        if (child.Byte == b) return at;
        if (bit < 0) return 0;  // cannot happen, as in FindChild
        holder = at;
        which = (b >> bit) & 1;
        at = child.Branch[which];
    }
    ++steps;
    const auto added = static_cast<int32_t>(index.Nodes.size());
    OpenNameNode fresh;
    fresh.Byte = b;
    index.Nodes.push_back(fresh);
    OpenNameNode& parent = index.Nodes[static_cast<size_t>(holder)];
    if (which < 0)
        parent.Children = added;
    else
        parent.Branch[which] = added;
    return added;
}

// Walks the name down the trie (adding the missing nodes when delta is
// positive) and moves the count of each prefix an end tag could match:
// each one that ends before "=", "[" or "]", and the whole name.
void CountKeys(OpenNameIndex& index, const char* text, int32_t offset, int32_t length, int32_t delta, bool ignoreCase,
               uint64_t& steps) {
    if (index.Nodes.empty()) ResetOpenNames(index);
    const char* name = text + offset;
    int32_t node = 0;
    for (int32_t i = 0; i < length; ++i) {
        const unsigned char b = KeyByte(name[i], ignoreCase);
        node = delta > 0 ? FindOrAddChild(index, node, b, steps) : FindChild(index, node, b, steps);
        if (node == 0) return;  // not added: nothing to remove
        if (i + 1 == length || EndsRequestedName(name[i + 1])) index.Nodes[static_cast<size_t>(node)].Count += delta;
    }
}

}  // namespace

void ResetOpenNames(OpenNameIndex& index) {
    index.Nodes.clear();  // keeps the storage
    index.Nodes.emplace_back();
}

void AddOpenName(OpenNameIndex& index, const char* text, int32_t offset, int32_t length, bool ignoreCase,
                 uint64_t& steps) {
    CountKeys(index, text, offset, length, 1, ignoreCase, steps);
}

void RemoveOpenName(OpenNameIndex& index, const char* text, int32_t offset, int32_t length, bool ignoreCase,
                    uint64_t& steps) {
    CountKeys(index, text, offset, length, -1, ignoreCase, steps);
}

bool AnyOpenNameMatches(const OpenNameIndex& index, const char* text, int32_t offset, int32_t length, bool ignoreCase,
                        uint64_t& steps) {
    if (index.Nodes.empty() || length <= 0) return false;
    const char* name = text + offset;
    int32_t node = 0;
    for (int32_t i = 0; i < length; ++i) {
        node = FindChild(index, node, KeyByte(name[i], ignoreCase), steps);
        if (node == 0) return false;
    }
    return index.Nodes[static_cast<size_t>(node)].Count > 0;
}

}  // namespace pbxlink
