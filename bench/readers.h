// readers.h: the packet walk done by each reader with its own API.
//
// Every walk does what the driver does with a received packet: parse a
// fresh copy of the text, find the root Msg, read its Command and Sequence
// attributes, then visit every Data child and read its Field and Value,
// entity-decoded. Each returns the total length of the values read, which
// the benchmarks check against the driver's reader so that no walk can
// skip work.
#ifndef PBXLINK_BENCH_READERS_H
#define PBXLINK_BENCH_READERS_H

#include <cstddef>
#include <string>

#include "xml/xml_document.h"

namespace pbxbench {

// pbxlink's reader on a new XmlDocument, as ProcessPacket makes one, with
// the Data items read through the call ReadDataItems uses.
size_t WalkPbxFresh(const std::string& text);
// pbxlink's reader on a document loaded before (its storage reused).
size_t WalkPbxReused(pbxlink::XmlDocument& doc, const std::string& text);
// pbxlink's Load alone, fresh and reused.
size_t LoadPbxFresh(const std::string& text);
size_t LoadPbxReused(pbxlink::XmlDocument& doc, const std::string& text);

size_t WalkPugi(const std::string& text);
size_t LoadPugi(const std::string& text);
size_t WalkRapid(const std::string& text);
size_t WalkTiny(const std::string& text);

// The floor: a copy of the text and one memchr pass over it.
size_t CopyAndScan(const std::string& text);

}  // namespace pbxbench

#endif
