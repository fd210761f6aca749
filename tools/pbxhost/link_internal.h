// link_internal.h: what the link's units share inside pbxhost's link (not
// for use outside link*.cpp).
//
// What it guarantees: CloseFd closes a descriptor at most once and leaves
// -1; ErrnoText names errno's current value; SetKeepAlive gives a TCP
// socket the keep-alive link.h promises (idle 30 s, a probe every 10 s,
// dead after 3 unanswered).
#ifndef PBXHOST_LINK_INTERNAL_H
#define PBXHOST_LINK_INTERNAL_H

#include <string>

namespace pbxhost::linkdetail {

std::string ErrnoText();
void CloseFd(int* fd);
void SetKeepAlive(int fd);

}  // namespace pbxhost::linkdetail

#endif
