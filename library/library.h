#pragma once
// The composition root: the library's real collaborators for the two engines,
// and the process-wide objects behind the static factories of the installed
// interfaces (IVideoEngineShare, IVideoEngineBrowse, IRtFaldeno) and
// FaldenoSetLogLevel. Nothing below this module knows which codec or capture
// source the library uses; tests of an engine build it on fakes instead
// (testsupport/engine_parts.h).

#include "browse/video_browse_internal.h"
#include "share/video_share_internal.h"

// The library's own parts of a sharing engine: an encoder of its own (which
// trusts the capture source's changed rectangles, and follows
// FaldenoSetLogLevel), the process-wide capture source
// (IRecorderVideoSource::Create/Destroy), the platform's window-owner lookup
// on the default display and the platform's load readings and timer. Takes a
// source reference: hand the result to exactly one engine.
ShareCollaborators LibraryShareCollaborators();

// The library's own parts of a viewing engine: a decoder of its own (following
// FaldenoSetLogLevel), CVideoFrameQueue::Create, the process-wide reassembly
// state (shared by every engine made with these parts: a frame number survives
// Release) and the process-wide host settings (browse/browse_settings.h).
BrowseCollaborators LibraryBrowseCollaborators();
