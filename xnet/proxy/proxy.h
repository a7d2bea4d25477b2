// Proxy dialers of the HTTP transport.
#pragma once

#include "xnet/proxy/ip.h"
