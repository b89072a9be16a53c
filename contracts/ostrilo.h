#pragma once
// What the engines take from the runtime framework: log lines, byte strings and
// message blocks. The declarations live with the framework's exported headers;
// the line helper is internal, so this header is not installed either.
#include "runtime/log_line_internal.h"
#include "util/h/RtLog.h"
#include "util/h/RtMessageBlock.h"
#include "util/h/RtString.h"
