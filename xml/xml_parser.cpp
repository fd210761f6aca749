// xml_parser.cpp: one pass of tokens into the element index.
//
// The open elements are the innermost element still open and its chain of
// Parent links; their start-tag tokens sit on OpenStack in the same order,
// each holding its name. A start tag appends a record to the open element's
// children in one step (a first child's PrevSibling names the last child).
// An end tag closes the innermost open element whose name it matches;
// elements inside that one, and all open elements at the end of the text,
// are closed as not ended: each passes its children up as its following
// siblings.
//
// Closing a batch of elements as not ended updates the Parent of each
// passed-up child once, after the batch, rather than at every level: every
// child passed up inside the batch ends up a following sibling of the
// batch's outermost element, under that element's parent. This keeps deep
// unclosed nesting linear in the number of elements.
//
// Matching end tags to open elements is linear in the text too, whatever
// it holds. An end tag compares its name with the innermost open name,
// looking at one byte more than its own name at most; only if that fails
// does it ask doc.OpenNames, whose lookup costs a bounded number of steps
// per byte of the end tag's name; and only if some open element matches
// does it walk them, closing every element it passes. A comparison in the
// walk stops at the end of the open name, so it is paid for by the start
// tag of an element that is closed once. Putting a name into doc.OpenNames
// and taking it out again costs a bounded number of steps per byte of the
// start tag's name. doc.NameMatchSteps counts all of it.
//
// A start tag is read by ScanPlainStartTag when it is plain, which keeps
// its name's length and its attributes (doc.Tags, doc.Attributes), and by
// the tokenizer otherwise; both give the same token.
#include "xml/xml_parser.h"

#include "xml/xml_char_class.h"
#include "xml/xml_element_index.h"
#include "xml/xml_message.h"
#include "xml/xml_name_match.h"
#include "xml/xml_open_names.h"
#include "xml/xml_start_tag.h"
#include "xml/xml_words.h"

namespace pbxlink {
namespace {

constexpr int32_t kInitialOpenRoom = 6;

struct ParseState {
    XmlDocument& doc;
    TextCursor& cursor;
    int32_t open = 0;   // innermost open element; 0 is the document record
    int32_t count = 0;  // number of open elements
    int32_t first = 0;  // first element created
    // The last child of the innermost open element, 0 when it has none yet:
    // what its first child's PrevSibling holds, kept here as well so that
    // appending a child does not wait for the last append's store.
    int32_t last = 0;
    // Whether doc.OpenNames counts the open elements' names. It starts to
    // at the first end tag that does not close the innermost element, so a
    // well-formed packet never pays for it.
    bool namesCounted = false;
};

void NoteError(ParseState& p) {
    RecordAt(p.doc, 0).Flags |= FlagDocumentErrors;
    RecordAt(p.doc, p.open).Flags |= FlagErrorInside;
}

// Appends a new record for the start tag to the open element's children.
int32_t AppendElement(ParseState& p, const Token& token, const KeptTag& kept) {
    XmlDocument& doc = p.doc;
    if (doc.NextFree == doc.Capacity) ReserveRecords(doc, 0);
    const auto next = static_cast<size_t>(doc.NextFree);
    // Room for this element's kept tag and the one that ends its attributes.
    doc.Tags.Reserve(next + 2, next);
    doc.Tags.Data[next] = kept;
    const int32_t e = doc.NextFree++;
    if (p.first == 0) p.first = e;
    ElementRecord& element = RecordAt(doc, e);
    ElementRecord& parent = RecordAt(doc, p.open);
    element.Parent = p.open;
    element.FirstChild = 0;
    element.NextSibling = 0;
    if (parent.FirstChild == 0) {
        parent.FirstChild = e;
        element.PrevSibling = e;
        element.Flags = FlagFirstChild;
    } else {
        ElementRecord& firstChild = RecordAt(doc, parent.FirstChild);
        const int32_t last = p.last;
        RecordAt(doc, last).NextSibling = e;
        element.PrevSibling = last;
        firstChild.PrevSibling = e;
        element.Flags = 0;
    }
    p.last = e;
    element.Flags |= static_cast<uint32_t>(p.count) & FlagDepthMask;
    element.Start = token.Start;
    element.TagLengths = static_cast<uint32_t>(token.Length) & StartTagLengthMask;
    return e;
}

bool IgnoresCase(const XmlDocument& doc) { return (doc.Options & OptionIgnoreCase) != 0; }

// A start tag's name begins just after its "<".
void CountOpenName(ParseState& p, int32_t element, const Token& open, bool opened) {
    if (!p.namesCounted) return;
    XmlDocument& doc = p.doc;
    const int32_t offset = RecordAt(doc, element).Start + 1;
    const auto length = static_cast<int32_t>(open.Text.size());
    if (opened)
        AddOpenName(doc.OpenNames, doc.Text.c_str(), offset, length, IgnoresCase(doc), doc.NameMatchSteps);
    else
        RemoveOpenName(doc.OpenNames, doc.Text.c_str(), offset, length, IgnoresCase(doc), doc.NameMatchSteps);
}

// Counts the names of the elements open now; from here on every element
// opened or closed is counted too.
void StartCountingOpenNames(ParseState& p) {
    ResetOpenNames(p.doc.OpenNames);
    p.namesCounted = true;
    int32_t element = p.open;
    for (int32_t level = p.count - 1; level >= 0; --level) {
        CountOpenName(p, element, p.doc.OpenStack[static_cast<size_t>(level)], true);
        element = RecordAt(p.doc, element).Parent;
    }
}

void PushOpen(ParseState& p, int32_t element) {
    TokenStack& stack = p.doc.OpenStack;
    CountOpenName(p, element, stack[static_cast<size_t>(p.count)], true);
    ++p.count;
    p.open = element;
    p.last = 0;
    const size_t room = stack.size();
    if (static_cast<size_t>(p.count) == room) stack.resize(2 * room + kInitialOpenRoom);
}

void OnStartTag(ParseState& p, const Token& token, const KeptTag& kept) {
    const int32_t e = AppendElement(p, token, kept);
    if (token.TokenFlags & TokenEmptyElement) {
        RecordAt(p.doc, e).Length = token.Length;
    } else {
        PushOpen(p, e);
    }
}

// The end tag a batch is closed for; none at the end of the text.
struct BatchCause {
    const TextCursor* endTag;  // null: the text ended
    int32_t endTagSlash;       // offset of the end tag's "/"
};

void SetBatchMessage(XmlDocument& doc, const BatchCause& cause, const Token& open, const ElementRecord& element) {
    std::string& message = doc.Error;
    if (cause.endTag != nullptr) {
        message.assign("End tag '");
        message += WordText(*cause.endTag);
        message += "' at offset ";
        AppendDecimal(message, cause.endTagSlash);
        message += " does not match start tag '";
        message += open.Text;
        message += "' at offset ";
        AppendDecimal(message, element.Start);
    } else {
        message.assign("Element '");
        message += open.Text;
        message += "' at offset ";
        AppendDecimal(message, element.Start);
        message += " not ended";
    }
}

// Makes the children of e its following siblings; their Parent links are
// set by the caller once the batch is done.
void ChainChildrenAfter(XmlDocument& doc, int32_t e) {
    ElementRecord& element = RecordAt(doc, e);
    const int32_t child = element.FirstChild;
    if (child == 0) return;
    element.NextSibling = child;
    RecordAt(doc, child).PrevSibling = e;
    element.FirstChild = 0;
}

void CloseNotEnded(ParseState& p, int32_t batch, const BatchCause& cause) {
    XmlDocument& doc = p.doc;
    RecordAt(doc, 0).Flags |= FlagDocumentErrors;
    int32_t outermost = p.open;
    for (int32_t i = 0; i < batch; ++i) {
        const int32_t e = p.open;
        ElementRecord& element = RecordAt(doc, e);
        element.Flags |= FlagNotEnded;
        element.TagLengths &= StartTagLengthMask;
        element.Length = static_cast<int32_t>(element.TagLengths);
        if (element.Flags & FlagErrorInside) {
            element.Flags &= ~FlagErrorInside;
            RecordAt(doc, element.Parent).Flags |= FlagErrorInside;
        }
        ChainChildrenAfter(doc, e);
        --p.count;
        CountOpenName(p, e, doc.OpenStack[static_cast<size_t>(p.count)], false);
        if (doc.Error.empty()) SetBatchMessage(doc, cause, doc.OpenStack[static_cast<size_t>(p.count)], element);
        outermost = e;
        p.open = element.Parent;
    }
    const int32_t parent = RecordAt(doc, outermost).Parent;
    for (int32_t x = RecordAt(doc, outermost).NextSibling; x != 0; x = RecordAt(doc, x).NextSibling) {
        RecordAt(doc, x).Parent = parent;
    }
}

void OnEndTag(ParseState& p, const Token& token) {
    XmlDocument& doc = p.doc;
    const TextCursor& cursor = p.cursor;
    const char* name = cursor.Text + cursor.WordStart;
    const int32_t length = cursor.WordEnd - cursor.WordStart + 1;
    const bool ignoreCase = IgnoresCase(doc);
    int32_t match = p.open;
    // Most end tags close the innermost element. For the others, the index
    // of open names says whether a walk would find an element at all: if
    // not, it is skipped; if so, it closes every element it passes.
    uint64_t& steps = doc.NameMatchSteps;
    int32_t level = p.count - 1;
    if (level >= 0 &&
        !NameMatches(name, length, doc.OpenStack[static_cast<size_t>(level)].Text.c_str(), ignoreCase, steps)) {
        if (!p.namesCounted) StartCountingOpenNames(p);
        if (!AnyOpenNameMatches(doc.OpenNames, cursor.Text, cursor.WordStart, length, ignoreCase, steps)) level = -1;
    }
    while (level >= 0 &&
           !NameMatches(name, length, doc.OpenStack[static_cast<size_t>(level)].Text.c_str(), ignoreCase, steps)) {
        match = RecordAt(doc, match).Parent;
        --level;
    }
    if (level < 0) {
        NoteError(p);
        if (doc.Error.empty()) {
            doc.Error.assign("No start tag for end tag '");
            doc.Error += WordText(cursor);
            doc.Error += "' at offset ";
            AppendDecimal(doc.Error, token.Start);
        }
        return;
    }
    ElementRecord& element = RecordAt(doc, match);
    element.Length = token.Start + token.Length - element.Start;
    element.TagLengths = (element.TagLengths & StartTagLengthMask) |
                         ((static_cast<uint32_t>(token.Length) & EndTagLengthMask) << StartTagLengthBits);
    const int32_t inside = p.count - 1 - level;
    if (inside > 0) CloseNotEnded(p, inside, BatchCause{&cursor, token.Start + 1});
    p.open = RecordAt(doc, match).Parent;
    p.last = match;  // its parent's last child: nothing was added after it
    --p.count;
    CountOpenName(p, match, doc.OpenStack[static_cast<size_t>(p.count)], false);
}

void OnError(ParseState& p, const Token& token) {
    NoteError(p);
    if (p.doc.Error.empty()) p.doc.Error = token.Text;
}

}  // namespace

int32_t ParseElements(XmlDocument& doc, TextCursor& cursor) {
    doc.Error.clear();
    cursor.Pos = 0;
    if (doc.OpenStack.size() < static_cast<size_t>(kInitialOpenRoom)) doc.OpenStack.resize(kInitialOpenRoom);
    doc.AttributeCount = 0;
    ParseState p{doc, cursor};
    const char* text = cursor.Text;
    // The bytes the plain start-tag reader may test in blocks: the text's,
    // when the cursor reads the document's own.
    const int32_t limit = text == doc.Text.c_str() ? static_cast<int32_t>(doc.Text.size()) : 0;
    for (;;) {
        Token& token = doc.OpenStack[static_cast<size_t>(p.count)];
        const uint32_t firstAttribute = doc.AttributeCount;
        uint32_t nameLength = 0;
        int32_t kind;
        const int32_t at = cursor.Pos;
        if (text[at] == '<' && xmlclass::Is(text[at + 1], xmlclass::kNameStart)) {
            const PlainTag plain = ScanPlainStartTag(doc, text, limit, at, token);
            if (plain.End >= 0) {
                cursor.Pos = plain.End;
                nameLength = plain.NameLength;
                kind = TokenStartTag;
            } else {
                kind = NextToken(cursor, token);
            }
        } else {
            kind = NextToken(cursor, token);
        }
        const KeptTag kept{firstAttribute, nameLength};
        if (kind == TokenStartTag) {
            OnStartTag(p, token, kept);
        } else if (kind == TokenEndTag) {
            OnEndTag(p, token);
        } else if (kind == TokenError) {
            OnError(p, token);
        } else if (kind == TokenEnd) {
            if (p.count > 0) CloseNotEnded(p, p.count, BatchCause{nullptr, 0});
            doc.Tags.Data[doc.NextFree] = KeptTag{doc.AttributeCount, 0};
            return p.first;
        }
    }
}

bool IsWellFormed(const XmlDocument& doc) {
    if (doc.Capacity == 0) return false;
    const ElementRecord& document = RecordAt(doc, 0);
    if (document.Flags & FlagDocumentErrors) return false;
    if (document.FirstChild == 0) return false;
    return RecordAt(doc, document.FirstChild).NextSibling == 0;
}

bool Parse(XmlDocument& doc) {
    ResetPosition(doc, 0, 0, 0);
    doc.NameMatchSteps = 0;
    doc.NextFree = 1;
    const auto length = static_cast<int32_t>(doc.Text.size());
    // One record per 32 bytes, as many as packets hold, so that a large
    // text does not copy its first pages while it grows.
    ReserveRecords(doc, length / 32 + 8);
    RecordAt(doc, 0) = ElementRecord{};
    // Room for the kept tags and attributes of a text as dense as packets
    // are, so that a large one is not copied while it grows; storage not
    // written to costs no memory.
    doc.Tags.Reserve(static_cast<size_t>(length / 32) + 8, 0);
    doc.Attributes.Reserve(static_cast<size_t>(length / 16) + 8, 0);
    doc.AttributeCount = 0;
    doc.Tags.Data[0] = KeptTag{0, 0};
    doc.Tags.Data[1] = KeptTag{0, 0};
    if (length == 0) {
        doc.Error = "Empty document";
    } else {
        TextCursor cursor{0, -1, 0, doc.Text.c_str(), doc.Options};
        const int32_t root = ParseElements(doc, cursor);
        ElementRecord& document = RecordAt(doc, 0);
        document.Length = length;
        if (root == 0) {
            doc.Error = "No root element";
        } else {
            document.FirstChild = root;
            if (RecordAt(doc, root).NextSibling != 0) doc.Error = "Root element has sibling";
        }
    }
    ResetPosition(doc, 0, 0, 0);
    return IsWellFormed(doc);
}

}  // namespace pbxlink
