// pbx_keep_alive.cpp: showing a keep-alive the PBX sent.
//
// What it guarantees: the staff see when the PBX said it was alive, in the
// PBX's own date and time texts, unread and unchanged; the driver sends no
// keep-alive of its own in return.
#include "protocol/pbx_keep_alive.h"

#include <string>

#include "host/host_calls.h"
#include "protocol/data_items.h"

namespace pbxlink {

void HandlePbxKeepAlive(const Host& host, XmlDocument& doc, const DateTime& /*received*/) {
    std::string date, time;
    const DataItemSlot items[] = {{"Date", &date}, {"Time", &time}};
    ReadDataItems(doc, items);
    HostShowMessageNow(host, "Primljena je Keep Alive poruka (" + date + " " + time + ")");
}

}  // namespace pbxlink
