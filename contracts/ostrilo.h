#pragma once
// What the engines take from the runtime framework: log lines, byte strings and
// message blocks. The declarations live with the framework's exported headers.
#include "util/h/RtLog.h"
#include "util/h/RtMessageBlock.h"
#include "util/h/RtString.h"

// Size of the stack buffer every log line is built in.
constexpr std::uint32_t kRtLogLineSize = 2048;
