#pragma once
// Host-facing controls of the H.264 codec object (contracts/IRtFaldeno.h).

#include "util/h/vantrel_export.h"

namespace vantrel {

// Results of IRtFaldeno operations besides 0 (success).
enum FaldenoResult : int {
    kFaldenoBadArgument = 1,   // null output place, bad depth, size or length
    kFaldenoNotReady = 2,      // no successful Init for this side
    kFaldenoCodecError = 3,    // the codec refused the set-up or the frame
    kFaldenoSizeMismatch = 4,  // a decoded picture of another size than Init's
    kFaldenoNoMemory = 5,
};

// Log levels of the codec library's own messages, which it writes to stderr.
enum FaldenoLogLevel : int {
    kFaldenoLogQuiet = 0,  // the default: the codec writes nothing
    kFaldenoLogError = 1,
    kFaldenoLogWarning = 2,
    kFaldenoLogInfo = 4,
    kFaldenoLogDebug = 8,
};

// Sets the codec's log level for every encoder and decoder of the library (the
// engines' and IRtFaldeno::Instance's), those already set up and those set up
// later. Any thread; takes effect from the next call on each object. Out-of-range
// values are clamped to quiet .. debug. Defined by the composition root
// (library/).
VANTREL_API void FaldenoSetLogLevel(int level);

}  // namespace vantrel
