// send_path.h: the last step of every send: writing a packet to the link.
#ifndef PBXLINK_PROTOCOL_SEND_PATH_H
#define PBXLINK_PROTOCOL_SEND_PATH_H

#include <cstdint>
#include <string>

#include "driver/driver_context.h"

namespace pbxlink {

// Results of a send, shared by every sender and passed on by the callers.
constexpr int32_t kSendOk = 0;           // written (and, for numbered sends, acknowledged)
constexpr int32_t kSendNoAnswer = 1;     // the PBX did not answer
constexpr int32_t kSendErrorAnswer = 2;  // the PBX answered with an error
constexpr int32_t kSendNotWritten = 3;   // WriteData refused the packet
constexpr int32_t kSendSystemError = -1; // the host's system error on the link

// WriteData with the packet's bytes. -99: -1, no message, no trace. Any
// other nonzero answer: "Neuspjelo slanje paketa" shown, 3, no trace.
// 0: traced as TX, 0.
int32_t WritePacket(const DriverContext* ctx, const std::string& packet);

}  // namespace pbxlink

#endif
