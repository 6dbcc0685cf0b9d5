#pragma once

// The subset of the uvw wrapper over libuv that the library uses, under uvw's names.
#include "common/uvw2/uvw/async.h"
#include "common/uvw2/uvw/dns.h"
#include "common/uvw2/uvw/emitter.h"
#include "common/uvw2/uvw/handle.h"
#include "common/uvw2/uvw/loop.h"
#include "common/uvw2/uvw/timer.h"
#include "common/uvw2/uvw/udp.h"
#include "common/uvw2/uvw/wake.h"
