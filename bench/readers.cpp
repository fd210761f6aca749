// readers.cpp: the packet walk of readers.h, once per reader.
#include "bench/readers.h"

#include <cstring>
#include <string_view>
#include <vector>

#include <pugixml.hpp>
#include <rapidxml/rapidxml.hpp>
#include <tinyxml2.h>

#include "xml/xml_child_items.h"

namespace pbxbench {
namespace {

// Sums the lengths of one Data item's Field and Value.
void AddLengths(void* context, std::string_view field, std::string_view value) {
    *static_cast<size_t*>(context) += field.size() + value.size();
}

// ProcessPacket's reads (Msg, its Command and Sequence), then the Data
// items through the call ReadDataItems reads them with.
size_t WalkLoaded(pbxlink::XmlDocument& doc) {
    using namespace pbxlink;
    size_t total = 0;
    Find(doc, "Msg");
    total += GetAttribute(doc, "Command").size();
    total += GetAttribute(doc, "Sequence").size();
    VisitChildItems(doc, "Data", "Field", "Value", &AddLengths, &total);
    return total;
}

}  // namespace

size_t WalkPbxFresh(const std::string& text) {
    pbxlink::XmlDocument doc;
    pbxlink::Load(doc, text.c_str());
    return WalkLoaded(doc);
}

size_t WalkPbxReused(pbxlink::XmlDocument& doc, const std::string& text) {
    pbxlink::Load(doc, text.c_str());
    return WalkLoaded(doc);
}

size_t LoadPbxFresh(const std::string& text) {
    pbxlink::XmlDocument doc;
    return pbxlink::Load(doc, text.c_str()) ? 1 : 0;
}

size_t LoadPbxReused(pbxlink::XmlDocument& doc, const std::string& text) {
    return pbxlink::Load(doc, text.c_str()) ? 1 : 0;
}

size_t WalkPugi(const std::string& text) {
    pugi::xml_document doc;
    doc.load_buffer(text.data(), text.size());  // parses a copy
    size_t total = 0;
    pugi::xml_node msg = doc.child("Msg");
    total += std::strlen(msg.attribute("Command").value());
    total += std::strlen(msg.attribute("Sequence").value());
    for (pugi::xml_node data = msg.child("Data"); data; data = data.next_sibling("Data")) {
        total += std::strlen(data.attribute("Field").value());
        total += std::strlen(data.attribute("Value").value());
    }
    return total;
}

size_t LoadPugi(const std::string& text) {
    pugi::xml_document doc;
    return doc.load_buffer(text.data(), text.size()) ? 1 : 0;
}

size_t WalkRapid(const std::string& text) {
    // rapidxml parses in place, so it gets a copy it may write to. Its
    // document carries a 64 KiB pool of its own, so small texts allocate
    // nothing more.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    rapidxml::xml_document<> doc;
    doc.parse<0>(copy.data());
    size_t total = 0;
    rapidxml::xml_node<>* msg = doc.first_node("Msg");
    if (msg == nullptr) return 0;
    auto value = [](rapidxml::xml_node<>* node, const char* name) -> size_t {
        rapidxml::xml_attribute<>* a = node->first_attribute(name);
        return a != nullptr ? a->value_size() : 0;
    };
    total += value(msg, "Command");
    total += value(msg, "Sequence");
    for (rapidxml::xml_node<>* data = msg->first_node("Data"); data != nullptr; data = data->next_sibling("Data")) {
        total += value(data, "Field");
        total += value(data, "Value");
    }
    return total;
}

size_t WalkTiny(const std::string& text) {
    tinyxml2::XMLDocument doc;
    doc.Parse(text.data(), text.size());  // parses a copy
    size_t total = 0;
    const tinyxml2::XMLElement* msg = doc.FirstChildElement("Msg");
    if (msg == nullptr) return 0;
    auto value = [](const tinyxml2::XMLElement* e, const char* name) -> size_t {
        const char* v = e->Attribute(name);
        return v != nullptr ? std::strlen(v) : 0;
    };
    total += value(msg, "Command");
    total += value(msg, "Sequence");
    for (const tinyxml2::XMLElement* data = msg->FirstChildElement("Data"); data != nullptr;
         data = data->NextSiblingElement("Data")) {
        total += value(data, "Field");
        total += value(data, "Value");
    }
    return total;
}

size_t CopyAndScan(const std::string& text) {
    std::string copy(text);
    const void* hit = std::memchr(copy.data(), '\x01', copy.size());
    return hit == nullptr ? copy.size() : 0;
}

}  // namespace pbxbench
