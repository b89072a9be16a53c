#pragma once

// Result codes of the engines' interfaces (share/IVideoEngineShare.h,
// browse/IVideoEngineBrowse.h): 0 is success.

// VEShareBegin or VEBrowseBegin refused or failed; nothing was started.
constexpr int kVEResultRefused = 10001;
