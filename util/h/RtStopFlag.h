#pragma once
// The old place of this header, kept for programs that include it: the class
// lives with the rest of the binary-compatibility scaffolding in compat/.
#include "compat/RtStopFlag.h"
