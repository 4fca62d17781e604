// The little-endian helpers of platform/bytes/endian.h, under the storage side's namespace.
#pragma once

#include "platform/bytes/endian.h"

namespace tessera {

using platform::appendI16;
using platform::appendI32;
using platform::appendU16;
using platform::appendU32;
using platform::getF64;
using platform::getI16;
using platform::getI32;
using platform::getI64;
using platform::getI8;
using platform::getU16;
using platform::getU32;
using platform::getU64;
using platform::getU8;
using platform::putF64;
using platform::putI16;
using platform::putI32;
using platform::putI64;
using platform::putI8;
using platform::putU16;
using platform::putU32;
using platform::putU64;
using platform::putU8;

}  // namespace tessera
