// The host C library's address texts (inet_ntop), as references.
#pragma once
#include <string>

// family 4 or 6.
std::string host_ntop(int family, const unsigned char* addr);
